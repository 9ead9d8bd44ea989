// Front-end commands for the Quelmo stand-in and a board of 8255 chip
// models, so a script can attach the 8255 driver to a board, do digital I/O
// and check that detaching gives every port range back.
#include <cstdio>
#include <cstring>
#include <limits>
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
// A run's end takes the board away.
auto& board = *new std::unique_ptr<tavik::hw::ppi8255_board>;
// Each device with the load number of the framework module that made it.
// The framework's unload destroys its devices; the one loaded after it,
// though it may sit at the same address, never knows them.
struct made_device {
  quelmo_device* dev;
  uint64_t framework;
};
auto& devices = *new std::vector<made_device>;

// The load number of the framework module now loaded; 0 when none is.
uint64_t framework_load() {
  auto* m = tavik::host::module_host::get().find("quelmo");
  return m ? m->id : 0;
}

using tavik::host::number_argument;
using tavik::host::usage_error;

template <class F>
F framework(const char* command, const char* name) {
  auto f = tavik::host::module_host::get().lookup_as<std::remove_pointer_t<F>>(name);
  if (!f) std::fprintf(stderr, "%s: the quelmo module is not loaded (no %s)\n", command, name);
  return f;
}

// The device numbered `i`; null, with a message, when there is none.
quelmo_device* device_arg(const char* command, size_t i) {
  if (i >= devices.size() || !devices[i].dev || devices[i].framework != framework_load()) {
    std::fprintf(stderr, "%s: no quelmo device %zu\n", command, i);
    return nullptr;
  }
  return devices[i].dev;
}

std::optional<ppi8255::port> port_arg(const char* command, const std::string& s) {
  if (s == "a") return ppi8255::port_a;
  if (s == "b") return ppi8255::port_b;
  if (s == "c") return ppi8255::port_c;
  usage_error(command, "expected port a, b or c, not '" + s + "'");
  return std::nullopt;
}

// The chip numbered `i`; null, with a message, when there is none.
ppi8255* chip_arg(const char* command, size_t i) {
  if (!board || i >= board->size()) {
    std::fprintf(stderr, "%s: no 8255 chip %zu on the board (8255-board places one)\n", command, i);
    return nullptr;
  }
  return &board->chip(i);
}

int place_board(const std::vector<std::string>& a) {
  std::vector<uint16_t> bases(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (!tavik::host::parse_number(a[i], bases[i], 0, 0xfffc))
      return usage_error("8255-board", "BASE '" + a[i] + "' is not a port number up to 0xfffc");
  board.reset();
  try {
    board = std::make_unique<tavik::hw::ppi8255_board>(bases);
  } catch (const std::exception& e) {
    return std::fprintf(stderr, "8255-board: %s\n", e.what()), 1;
  }
  return 0;
}

int drive(const std::vector<std::string>& a) {
  size_t i;
  uint8_t value;
  if (!number_argument("8255-drive", "CHIP", a[0], i)) return 2;
  auto port = port_arg("8255-drive", a[1]);
  if (!port || !number_argument("8255-drive", "VALUE", a[2], value)) return 2;
  auto* chip = chip_arg("8255-drive", i);
  if (!chip) return 1;
  chip->drive(*port, value);
  return 0;
}

int pins(const std::vector<std::string>& a) {
  size_t i;
  uint8_t expected = 0;
  if (!number_argument("8255-pins", "CHIP", a[0], i)) return 2;
  auto port = port_arg("8255-pins", a[1]);
  if (!port || (a.size() == 3 && !number_argument("8255-pins", "EXPECTED", a[2], expected))) return 2;
  auto* chip = chip_arg("8255-pins", i);
  if (!chip) return 1;
  uint8_t v = chip->pins(*port);
  std::printf("8255 %s port %s: 0x%02x (control 0x%02x)\n", a[0].c_str(), a[1].c_str(), v, chip->control());
  if (a.size() == 3 && expected != v) return std::fprintf(stderr, "8255-pins: expected %s\n", a[2].c_str()), 1;
  return 0;
}

int attach(const std::vector<std::string>& a) {
  if (a.size() > 1 + QUELMO_NDEVCONFOPTS)
    return usage_error("quelmo-attach", "expected at most " + std::to_string(QUELMO_NDEVCONFOPTS) + " options");
  if (a[0].size() >= QUELMO_BOARD_NAME_LEN)
    return usage_error("quelmo-attach", "BOARD is longer than " + std::to_string(QUELMO_BOARD_NAME_LEN - 1) +
                                            " characters");
  auto create = framework<quelmo_device_create_fn>("quelmo-attach", "quelmo_device_create");
  auto attach_fn = framework<quelmo_device_attach_fn>("quelmo-attach", "quelmo_device_attach");
  if (!create || !attach_fn) return 1;
  quelmo_devconfig config{};
  std::strcpy(config.board_name, a[0].c_str());
  for (size_t i = 1; i < a.size(); ++i) {
    // An option is an int that a driver may read as an unsigned 32-bit
    // value (an I/O base): its 32 bits are taken either way, -1 as 0xffffffff.
    int64_t o;
    if (!number_argument("quelmo-attach", "OPTION", a[i], o, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<uint32_t>::max()))
      return 2;
    config.options[i - 1] = static_cast<int>(static_cast<uint32_t>(o));
  }
  quelmo_device* dev = create();
  if (!dev) return std::fprintf(stderr, "quelmo-attach: no memory for a device\n"), 1;
  devices.push_back({dev, framework_load()});
  int err = attach_fn(dev, &config);
  if (err) return std::fprintf(stderr, "quelmo-attach %s: %s\n", a[0].c_str(), tavik::host::error_text(err).c_str()), 1;
  std::printf("device %zu (%s): %s attached, %d subdevices\n", devices.size() - 1, dev->class_dev->name, a[0].c_str(),
              dev->n_subdevices);
  return 0;
}

int detach(const std::vector<std::string>& a) {
  size_t i;
  if (!number_argument("quelmo-detach", "DEVICE", a[0], i)) return 2;
  auto* dev = device_arg("quelmo-detach", i);
  auto destroy = framework<quelmo_device_destroy_fn>("quelmo-detach", "quelmo_device_destroy");
  if (!dev || !destroy) return 1;
  destroy(dev);
  devices[i].dev = nullptr;
  return 0;
}

// A subdevice is an int to the framework, and never a negative one.
int dio_config(const std::vector<std::string>& a) {
  const char* c = "quelmo-dio-config";
  size_t i;
  int s;
  unsigned chan;
  if (a[3] != "in" && a[3] != "out") return usage_error(c, "expected in or out, not '" + a[3] + "'");
  if (!number_argument(c, "DEVICE", a[0], i) || !number_argument(c, "SUBDEVICE", a[1], s) ||
      !number_argument(c, "CHANNEL", a[2], chan))
    return 2;
  auto* dev = device_arg(c, i);
  auto config = framework<quelmo_dio_config_fn>(c, "quelmo_dio_config");
  if (!dev || !config) return 1;
  int err = config(dev, s, chan, a[3] == "out" ? QUELMO_OUTPUT : QUELMO_INPUT);
  if (err) std::fprintf(stderr, "quelmo-dio-config: %s\n", tavik::host::error_text(err).c_str());
  return err ? 1 : 0;
}

int dio_bits(const std::vector<std::string>& a) {
  const char* c = "quelmo-dio-bits";
  size_t i;
  int s;
  unsigned mask, bits, expected = 0;
  if (!number_argument(c, "DEVICE", a[0], i) || !number_argument(c, "SUBDEVICE", a[1], s) ||
      !number_argument(c, "MASK", a[2], mask) || !number_argument(c, "BITS", a[3], bits) ||
      (a.size() == 5 && !number_argument(c, "EXPECTED", a[4], expected)))
    return 2;
  auto* dev = device_arg(c, i);
  auto bits_fn = framework<quelmo_dio_bits_fn>(c, "quelmo_dio_bits");
  if (!dev || !bits_fn) return 1;
  unsigned state = 0;
  int err = bits_fn(dev, s, mask, bits, &state);
  if (err) return std::fprintf(stderr, "quelmo-dio-bits: %s\n", tavik::host::error_text(err).c_str()), 1;
  std::printf("device %s subdevice %s: 0x%06x\n", a[0].c_str(), a[1].c_str(), state);
  if (a.size() == 5 && expected != state)
    return std::fprintf(stderr, "quelmo-dio-bits: expected %s\n", a[4].c_str()), 1;
  return 0;
}

int ioports(const std::vector<std::string>& a) {
  size_t count = 0;
  if (a.size() == 1 && !number_argument("ioports", "COUNT", a[0], count)) return 2;
  auto r = tavik::host::port_reservations();
  for (auto& p : r)
    std::printf("%04llx-%04llx : %s\n", (unsigned long long)p.start, (unsigned long long)p.end, p.name.c_str());
  if (a.size() == 1 && count != r.size())
    return std::fprintf(stderr, "ioports: %zu reserved, expected %s\n", r.size(), a[0].c_str()), 1;
  return 0;
}

// Only the front end's own records go: the unloads that end the run take
// the devices away (the 8255 driver's exit detaches those attached to it,
// the framework's exit destroys every device it made).
void remove_all() {
  devices.clear();
  board.reset();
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
TAVIK_AT_RUN_END(remove_all);
