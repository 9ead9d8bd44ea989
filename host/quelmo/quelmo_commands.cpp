// Front-end commands for the Quelmo stand-in and a board of 8255 chip
// models, so a script can attach the 8255 driver to a board, do digital I/O
// and check that detaching gives every port range back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "hw/ppi8255_board.h"
#include "quelmo/quelmo_user.h"
#include "tavik/device.h"
#include "tavik/host_commands.h"
#include "tavik/ioport_tree.h"
#include "tavik/module_host.h"

namespace {

using tavik::hw::ppi8255;

// Never destroyed: the port bus may be gone by the time static objects die.
auto& board = *new std::unique_ptr<tavik::hw::ppi8255_board>;
// Each device with the framework module that made it: a device dies with it.
struct made_device {
  quelmo_device* dev;
  const tavik::host::loaded_module* framework;
};
auto& devices = *new std::vector<made_device>;

std::optional<unsigned long> number(const std::string& s) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end) return std::nullopt;
  return v;
}

template <class F>
F framework(const char* name) {
  auto f = tavik::host::module_host::get().lookup_as<std::remove_pointer_t<F>>(name);
  if (!f) std::fprintf(stderr, "%s: the quelmo module is not loaded\n", name);
  return f;
}

quelmo_device* device_arg(const std::string& s) {
  auto i = number(s);
  if (!i || *i >= devices.size() || !devices[*i].dev ||
      devices[*i].framework != tavik::host::module_host::get().find("quelmo")) {
    std::fprintf(stderr, "no quelmo device %s\n", s.c_str());
    return nullptr;
  }
  return devices[*i].dev;
}

std::optional<ppi8255::port> port_arg(const std::string& s) {
  if (s == "a") return ppi8255::port_a;
  if (s == "b") return ppi8255::port_b;
  if (s == "c") return ppi8255::port_c;
  std::fprintf(stderr, "port %s: a, b or c\n", s.c_str());
  return std::nullopt;
}

ppi8255* chip_arg(const std::string& s) {
  auto i = number(s);
  if (!board || !i || *i >= board->size()) {
    std::fprintf(stderr, "no 8255 chip %s on the board\n", s.c_str());
    return nullptr;
  }
  return &board->chip(*i);
}

int place_board(const std::vector<std::string>& a) {
  std::vector<uint16_t> bases;
  for (auto& s : a) {
    auto b = number(s);
    if (!b || *b > 0xfffc) return std::fprintf(stderr, "8255-board: bad base %s\n", s.c_str()), 2;
    bases.push_back(static_cast<uint16_t>(*b));
  }
  board.reset();
  try {
    board = std::make_unique<tavik::hw::ppi8255_board>(bases);
  } catch (const std::exception& e) {
    return std::fprintf(stderr, "8255-board: %s\n", e.what()), 1;
  }
  return 0;
}

int drive(const std::vector<std::string>& a) {
  if (a.size() != 3) return std::fprintf(stderr, "8255-drive: CHIP PORT VALUE\n"), 2;
  auto* chip = chip_arg(a[0]);
  auto port = port_arg(a[1]);
  auto value = number(a[2]);
  if (!chip || !port || !value || *value > 0xff) return 2;
  chip->drive(*port, static_cast<uint8_t>(*value));
  return 0;
}

int pins(const std::vector<std::string>& a) {
  if (a.size() < 2 || a.size() > 3) return std::fprintf(stderr, "8255-pins: CHIP PORT [EXPECTED]\n"), 2;
  auto* chip = chip_arg(a[0]);
  auto port = port_arg(a[1]);
  if (!chip || !port) return 2;
  unsigned v = chip->pins(*port);
  std::printf("8255 %s port %s: 0x%02x (control 0x%02x)\n", a[0].c_str(), a[1].c_str(), v, chip->control());
  if (a.size() == 3 && number(a[2]) != v) return std::fprintf(stderr, "8255-pins: expected %s\n", a[2].c_str()), 1;
  return 0;
}

int attach(const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 1 + QUELMO_NDEVCONFOPTS || a[0].size() >= QUELMO_BOARD_NAME_LEN)
    return std::fprintf(stderr, "quelmo-attach: BOARD [OPTION...] (at most %d)\n", QUELMO_NDEVCONFOPTS), 2;
  auto create = framework<quelmo_device_create_fn>("quelmo_device_create");
  auto attach_fn = framework<quelmo_device_attach_fn>("quelmo_device_attach");
  if (!create || !attach_fn) return 1;
  quelmo_devconfig config{};
  std::strcpy(config.board_name, a[0].c_str());
  for (size_t i = 1; i < a.size(); ++i) {
    // Options are ints: -1 stands for 0xffffffff.
    auto o = number(a[i]);
    if (!o) return std::fprintf(stderr, "quelmo-attach: bad option %s\n", a[i].c_str()), 2;
    config.options[i - 1] = static_cast<int>(*o);
  }
  quelmo_device* dev = create();
  if (!dev) return std::fprintf(stderr, "quelmo-attach: no memory for a device\n"), 1;
  devices.push_back({dev, tavik::host::module_host::get().find("quelmo")});
  int err = attach_fn(dev, &config);
  std::printf("device %zu (%s): attach %s: %d, %d subdevices\n", devices.size() - 1, dev->class_dev->name,
              a[0].c_str(), err, dev->n_subdevices);
  return err ? 1 : 0;
}

int detach(const std::vector<std::string>& a) {
  if (a.size() != 1) return std::fprintf(stderr, "quelmo-detach: DEVICE\n"), 2;
  auto* dev = device_arg(a[0]);
  auto destroy = framework<quelmo_device_destroy_fn>("quelmo_device_destroy");
  if (!dev || !destroy) return 1;
  destroy(dev);
  devices[*number(a[0])].dev = nullptr;
  return 0;
}

int dio_config(const std::vector<std::string>& a) {
  if (a.size() != 4 || (a[3] != "in" && a[3] != "out"))
    return std::fprintf(stderr, "quelmo-dio-config: DEVICE SUBDEVICE CHANNEL in|out\n"), 2;
  auto* dev = device_arg(a[0]);
  auto s = number(a[1]), chan = number(a[2]);
  auto config = framework<quelmo_dio_config_fn>("quelmo_dio_config");
  if (!dev || !s || !chan || !config) return 2;
  int err = config(dev, static_cast<int>(*s), static_cast<unsigned>(*chan), a[3] == "out" ? QUELMO_OUTPUT : QUELMO_INPUT);
  if (err) std::fprintf(stderr, "quelmo-dio-config: error %d\n", err);
  return err ? 1 : 0;
}

int dio_bits(const std::vector<std::string>& a) {
  if (a.size() < 4 || a.size() > 5)
    return std::fprintf(stderr, "quelmo-dio-bits: DEVICE SUBDEVICE MASK BITS [EXPECTED]\n"), 2;
  auto* dev = device_arg(a[0]);
  auto s = number(a[1]), mask = number(a[2]), bits = number(a[3]);
  auto bits_fn = framework<quelmo_dio_bits_fn>("quelmo_dio_bits");
  if (!dev || !s || !mask || !bits || !bits_fn) return 2;
  unsigned state = 0;
  int err = bits_fn(dev, static_cast<int>(*s), static_cast<unsigned>(*mask), static_cast<unsigned>(*bits), &state);
  if (err) return std::fprintf(stderr, "quelmo-dio-bits: error %d\n", err), 1;
  std::printf("device %s subdevice %s: 0x%06x\n", a[0].c_str(), a[1].c_str(), state);
  if (a.size() == 5 && number(a[4]) != state)
    return std::fprintf(stderr, "quelmo-dio-bits: expected %s\n", a[4].c_str()), 1;
  return 0;
}

int ioports(const std::vector<std::string>& a) {
  auto r = tavik::host::port_reservations();
  for (auto& p : r)
    std::printf("%04llx-%04llx : %s\n", (unsigned long long)p.start, (unsigned long long)p.end, p.name.c_str());
  if (a.size() == 1 && number(a[0]) != r.size())
    return std::fprintf(stderr, "ioports: %zu reserved, expected %s\n", r.size(), a[0].c_str()), 1;
  return 0;
}

}  // namespace

TAVIK_HOST_COMMAND("8255-board", "BASE...: place a board of 8255 chips at the port bases", place_board);
TAVIK_HOST_COMMAND("8255-drive", "CHIP a|b|c VALUE: the board drives a port's pins", drive);
TAVIK_HOST_COMMAND("8255-pins", "CHIP a|b|c [EXPECTED]: a port's pins (fail unless EXPECTED)", pins);
TAVIK_HOST_COMMAND("quelmo-attach", "BOARD [OPTION...]: create a Quelmo device and attach a driver to it", attach);
TAVIK_HOST_COMMAND("quelmo-detach", "DEVICE: detach and remove a Quelmo device", detach);
TAVIK_HOST_COMMAND("quelmo-dio-config", "DEVICE SUBDEVICE CHANNEL in|out: set a digital channel's direction",
                   dio_config);
TAVIK_HOST_COMMAND("quelmo-dio-bits", "DEVICE SUBDEVICE MASK BITS [EXPECTED]: write outputs, read every channel",
                   dio_bits);
TAVIK_HOST_COMMAND("ioports", "[COUNT]: the reserved I/O port ranges (fail unless COUNT)", ioports);
