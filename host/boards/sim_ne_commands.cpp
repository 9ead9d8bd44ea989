// Front-end commands that plug simulated NE-style cards into the loaded 8390
// core and play the wire side of their chip (our model, or QEMU's NE2000
// through the bridge): frames leaving and arriving, a receive-ring overrun,
// and what the host saw of it all.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "8390.h"
#include "boards/ne_card.h"
#include "tavik/host_commands.h"
#include "tavik/interrupt.h"
#include "tavik/module_pin.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"
#include "tavik/types.h"  // TAVIK_UNIQUE

namespace tavik::host {
namespace {

using bytes = std::vector<uint8_t>;
using outcome = boards::ne_card::rx_outcome;

struct card {
  boards::ne_card card;
  boards::sim_ne_board& board = card.board;
  std::string name;
  // Frames the chip stored, in order: what the host should receive.
  std::deque<bytes> expected;
  unsigned seed = 0;  // varies the payload from frame to frame
};

// Left alone at exit: a run's end removes every card before the modules are
// unloaded, and removing one after that would call into unmapped code. Only
// the QEMU machines behind cards still plugged in then are ended.
std::map<std::string, std::unique_ptr<card>>& cards() {
  static auto* c = [] {
    std::atexit([] {
      for (auto& [name, each] : cards()) each->card.power_off();
    });
    return new std::map<std::string, std::unique_ptr<card>>;
  }();
  return *c;
}

// "00:00:e8:12:34:56"
bool parse_address(const std::string& text, bytes& out) { return parse_hw_address(text, out) && out.size() == 6; }

std::string address_text(const uint8_t* a) { return hw_address_text(a, 6); }

// The cards' driver stands for a board driver module: while a card is
// plugged in it uses the core, so the core cannot be unloaded under it.
module_pin& core_pin() {
  static module_pin pin("sim-ne");
  return pin;
}

card* card_named(const std::string& name, const char* command) {
  auto it = cards().find(name);
  if (it == cards().end()) {
    std::fprintf(stderr, "%s: no card %s\n", command, name.c_str());
    return nullptr;
  }
  return it->second.get();
}

// The next frame from the wire: its payload differs from the card's last.
bytes make_frame(card& c, const bytes& dest, size_t size) {
  return boards::wire_frame(dest, size, static_cast<uint8_t>(++c.seed));
}

// The chip stores a frame from the wire; its interrupt runs the core.
outcome receive(card& c, const bytes& frame) {
  outcome o = c.card.receive(frame);
  if (o == outcome::stored) c.expected.push_back(frame);
  return o;
}

// A command's last word on a card whose bridge broke under it.
int bridge_check(card& c, const char* command) {
  std::string fault = c.card.fault();
  if (fault.empty()) return 0;
  std::fprintf(stderr, "%s %s: the bridge to QEMU broke: %s\n", command, c.name.c_str(), fault.c_str());
  return 1;
}

int add_card(const std::vector<std::string>& a) {
  boards::sim_ne_board::options opt;
  unsigned long base, irq;
  if (!parse_number(a[0], base, 0, 0xffe0))
    return usage_error("ne-card", "IOBASE '" + a[0] + "' is not a port up to 0xffe0");
  if (!parse_number(a[1], irq, 0, 15)) return usage_error("ne-card", "IRQ '" + a[1] + "' is not a line from 0 to 15");
  bytes address;
  boards::ne_chip chip = boards::ne_chip::model;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i].starts_with("address=")) {
      if (!parse_address(a[i].substr(8), address))
        return usage_error("ne-card", "'" + a[i] + "' is not address= and six hexadecimal bytes");
    } else if (a[i] == "chip=qemu" || a[i] == "chip=model") {
      chip = a[i] == "chip=qemu" ? boards::ne_chip::qemu : boards::ne_chip::model;
    } else {
      return usage_error("ne-card", "'" + a[i] + "' is neither address=XX:.. nor chip=model|qemu");
    }
  }
  opt.io_base = static_cast<uint16_t>(base);
  opt.irq = static_cast<unsigned>(irq);
  if (!address.empty()) std::copy(address.begin(), address.end(), opt.address.begin());
  auto c = std::make_unique<card>();
  if (int err = c->card.plug(opt, chip)) {
    if (!c->card.fault().empty())
      return std::fprintf(stderr, "ne-card at %#lx: QEMU's card did not come up: %s\n", base, c->card.fault().c_str()), 1;
    return std::fprintf(stderr, "ne-card at %#lx: %s (is 8390 loaded, the range free?)\n", base,
                        error_text(err).c_str()),
           1;
  }
  netdev_record* dev = c->board.dev();
  c->name = dev->name;
  std::printf("%s: card at %#lx, irq %lu%s\n", dev->name, base, irq,
              chip == boards::ne_chip::qemu ? ", its chip QEMU's NE2000" : "");
  std::printf("%s: address %s\n", dev->name, address_text(dev->dev_addr).c_str());
  cards()[c->name] = std::move(c);
  core_pin().hold("8390");
  return 0;
}

int remove_card(const std::vector<std::string>& a) {
  card* c = card_named(a[0], "ne-remove");
  if (!c) return 1;
  c->card.unplug();
  std::printf("%s: unregistered, card removed\n", a[0].c_str());
  cards().erase(a[0]);
  if (cards().empty()) core_pin().release();
  return 0;
}

void remove_all_cards() {
  for (auto& [name, c] : cards()) c->card.unplug();
  cards().clear();
  core_pin().release();
}

void print_state(card& c) {
  netdev_record* dev = c.board.dev();
  std::printf("%s: chip %s, queue %s\n", c.name.c_str(), c.card.started() ? "started" : "stopped",
              netdev_tx_is_stopped(dev) ? "stopped" : "running");
}

// ne-up and ne-down: the host opens or closes the device.
command_fn open_close(const char* command, int (*op)(netdev_record*)) {
  return [command, op](const std::vector<std::string>& a) {
    card* c = card_named(a[0], command);
    if (!c) return 1;
    if (int err = op(c->board.dev()))
      return std::fprintf(stderr, "%s %s: %s\n", command, a[0].c_str(), error_text(err).c_str()), 1;
    print_state(*c);
    return bridge_check(*c, command);
  };
}

// COUNT broadcast frames of LEN bytes, each completed by the chip (status
// "transmitted OK") before the next is queued.
int xmit(const std::vector<std::string>& a) {
  unsigned long count, length = 60;
  if (!parse_number(a[1], count, 0, 1000))
    return usage_error("ne-xmit", "COUNT '" + a[1] + "' is not a number up to 1000");
  if (a.size() == 3 && !parse_number(a[2], length, 14, 1514))
    return usage_error("ne-xmit", "LEN '" + a[2] + "' is not a number from 14 to 1514");
  card* c = card_named(a[0], "ne-xmit");
  if (!c) return 1;
  size_t shortest = ~size_t{0}, longest = 0;
  for (unsigned long i = 0; i < count; ++i) {
    bytes f = make_frame(*c, bytes(6, 0xff), length);
    if (int rc = dev_xmit(c->board.dev(), f))
      return std::fprintf(stderr, "ne-xmit %s: frame %lu refused (%d)\n", a[0].c_str(), i + 1, rc), 1;
    auto sent = c->card.transmitted(1);
    if (sent.size() != 1)
      return std::fprintf(stderr, "ne-xmit %s: frame %lu did not reach the wire\n", a[0].c_str(), i + 1), 1;
    // The chip pads short frames; what it sent must begin with the frame.
    const bytes& wire = sent[0];
    if (wire.size() < f.size() || !std::equal(f.begin(), f.end(), wire.begin()))
      return std::fprintf(stderr, "ne-xmit %s: frame %lu changed on its way out\n", a[0].c_str(), i + 1), 1;
    shortest = std::min(shortest, wire.size());
    longest = std::max(longest, wire.size());
    c->card.complete_transmit();
  }
  if (int rc = bridge_check(*c, "ne-xmit")) return rc;
  std::printf("%s: %lu frames of %lu bytes queued\n", a[0].c_str(), count, length);
  if (count && shortest == longest)
    std::printf("%s: the chip sent each as %zu bytes and completed it\n", a[0].c_str(), longest);
  else if (count)
    std::printf("%s: the chip sent them as %zu to %zu bytes and completed each\n", a[0].c_str(), shortest, longest);
  return 0;
}

// One frame from the wire: to the station address, broadcast, or another
// address; EXPECT names the chip's outcome when given.
int inject(const std::vector<std::string>& a) {
  unsigned long length = 100;
  std::string want;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i].starts_with("expect=")) want = a[i].substr(7);
    else if (!parse_number(a[i], length, 60, 1514))
      return usage_error("ne-receive", "'" + a[i] + "' is neither a LEN from 60 to 1514 nor expect=OUTCOME");
  }
  card* c = card_named(a[0], "ne-receive");
  if (!c) return 1;
  bytes dest;
  if (a[1] == "station") dest.assign(c->board.dev()->dev_addr, c->board.dev()->dev_addr + 6);
  else if (a[1] == "broadcast") dest.assign(6, 0xff);
  else if (!parse_address(a[1], dest))
    return usage_error("ne-receive", "'" + a[1] + "' is neither station, broadcast nor six hexadecimal bytes");
  outcome o = receive(*c, make_frame(*c, dest, length));
  if (int rc = bridge_check(*c, "ne-receive")) return rc;
  std::printf("%s: %lu-byte frame to %s %s by the chip\n", a[0].c_str(), length, address_text(dest.data()).c_str(),
              boards::ne_card::name(o));
  if (!want.empty() && want != boards::ne_card::name(o))
    return std::fprintf(stderr, "ne-receive %s: expected %s\n", a[0].c_str(), want.c_str()), 1;
  return 0;
}

// Takes the frames the host received from this device, checks each against
// what the chip stored, and prints runs of alike frames on one line.
int received(const std::vector<std::string>& a) {
  unsigned long want = 0;
  if (a.size() == 2 && !parse_number(a[1], want, 0, 100000))
    return usage_error("ne-received", "COUNT '" + a[1] + "' is not a number up to 100000");
  card* c = card_named(a[0], "ne-received");
  if (!c) return 1;
  static const char* const types[] = {"host", "broadcast", "multicast", "other host"};
  auto& queue = received_frames();
  std::vector<received_frame> mine;
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->dev == c->board.dev()) {
      mine.push_back(std::move(*it));
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  int rc = 0;
  for (size_t i = 0; i < mine.size();) {
    size_t j = i + 1;
    auto alike = [&](const received_frame& x, const received_frame& y) {
      return x.bytes.size() == y.bytes.size() && std::equal(x.bytes.begin(), x.bytes.begin() + 12, y.bytes.begin()) &&
             x.pkt_type == y.pkt_type;
    };
    while (j < mine.size() && alike(mine[i], mine[j])) ++j;
    unsigned intact = 0;
    for (size_t k = i; k < j; ++k)
      if (!c->expected.empty()) {
        intact += c->expected.front() == mine[k].bytes;
        c->expected.pop_front();
      }
    const auto& f = mine[i];
    std::printf("%s: %zu x %zu bytes from %s to %s, %s, %s\n", a[0].c_str(), j - i, f.bytes.size(),
                address_text(f.bytes.data() + 6).c_str(), address_text(f.bytes.data()).c_str(),
                f.pkt_type < 4 ? types[f.pkt_type] : "?", intact == j - i ? "intact" : "DAMAGED OR OUT OF ORDER");
    if (intact != j - i) rc = 1;
    i = j;
  }
  if (mine.empty()) std::printf("%s: no frames received\n", a[0].c_str());
  if (a.size() == 2 && mine.size() != want) {
    std::fprintf(stderr, "ne-received %s: %zu frames, expected %lu\n", a[0].c_str(), mine.size(), want);
    rc = 1;
  }
  return rc;
}

// Holds the interrupt line while frames of LEN bytes fill the ring until the
// chip overruns, then lets the interrupt in and shows what the recovery did.
int overrun(const std::vector<std::string>& a) {
  unsigned long length = 1000;
  if (a.size() == 2 && !parse_number(a[1], length, 60, 1514))
    return usage_error("ne-overrun", "LEN '" + a[1] + "' is not a number from 60 to 1514");
  card* c = card_named(a[0], "ne-overrun");
  if (!c) return 1;
  netdev_record* dev = c->board.dev();
  unsigned irq = static_cast<unsigned>(dev->irq);
  bytes dest(dev->dev_addr, dev->dev_addr + 6);
  disable_irq_nosync(irq);
  unsigned stored = 0;
  outcome o = outcome::stored;
  while (stored < 1000 && (o = receive(*c, make_frame(*c, dest, length))) == outcome::stored) ++stored;
  std::printf("%s: %u frames of %lu bytes filled the ring\n", a[0].c_str(), stored, length);
  std::printf("%s: the next frame was not stored: %s\n", a[0].c_str(), boards::ne_card::name(o));
  size_t before = received_frames().size();
  enable_irq(irq);
  std::printf("%s: the interrupt read %zu frames%s\n", a[0].c_str(), received_frames().size() - before,
              o == outcome::overrun ? " during recovery" : "");
  print_state(*c);
  if (int rc = bridge_check(*c, "ne-overrun")) return rc;
  if (o != outcome::overrun) return std::fprintf(stderr, "ne-overrun %s: the ring never overran\n", a[0].c_str()), 1;
  return 0;
}

// Prints the counters that are not zero, one a line; COUNTER=VALUE arguments must match.
int stats(const std::vector<std::string>& a) {
  const auto& names = net_device_stat_names;
  std::vector<counter_expectation> expected;
  if (int rc = parse_counter_expectations("ne-stats", names, std::span(a).subspan(1), expected)) return rc;
  card* c = card_named(a[0], "ne-stats");
  if (!c) return 1;
  netdev_counters s = *dev_get_stats(c->board.dev());
  if (int rc = bridge_check(*c, "ne-stats")) return rc;
  const auto* values = reinterpret_cast<const u64*>(&s);
  for (size_t i = 0; i < std::size(names); ++i)
    if (values[i]) std::printf("%s: %s %llu\n", a[0].c_str(), names[i], static_cast<unsigned long long>(values[i]));
  return check_counters("ne-stats", names, values, expected);
}

void list_cards() {
  for (auto& [name, c] : cards()) {
    netdev_record* dev = c->board.dev();
    std::printf("%s (sim-ne card at %#lx, irq %d, address %s, %s%s)\n", name.c_str(), dev->base_addr, dev->irq,
                address_text(dev->dev_addr).c_str(), netdev_is_running(dev) ? "up" : "down",
                c->card.chip() == boards::ne_chip::qemu ? ", chip QEMU's NE2000" : "");
  }
}

}  // namespace

TAVIK_HOST_COMMAND("ne-card",
                   "IOBASE IRQ [address=XX:..] [chip=model|qemu]: plug in a simulated NE-style card (needs 8390); "
                   "its chip is our model or QEMU's NE2000",
                   add_card);
TAVIK_HOST_COMMAND("ne-remove", "DEV: unregister a card's device and remove the card", remove_card);
TAVIK_HOST_COMMAND("ne-up", "DEV: open the device", open_close("ne-up", dev_open));
TAVIK_HOST_COMMAND("ne-down", "DEV: close the device", open_close("ne-down", dev_close));
TAVIK_HOST_COMMAND("ne-xmit", "DEV COUNT [LEN]: transmit COUNT broadcast frames, each completed by the chip", xmit);
TAVIK_HOST_COMMAND("ne-receive", "DEV station|broadcast|XX:.. [LEN] [expect=OUTCOME]: a frame arrives at the chip",
                   inject);
TAVIK_HOST_COMMAND("ne-received", "DEV [COUNT]: take and show the frames the host received; fail unless COUNT",
                   received);
TAVIK_HOST_COMMAND("ne-overrun", "DEV [LEN]: fill the receive ring with the line held until the chip overruns",
                   overrun);
TAVIK_HOST_COMMAND("ne-stats", "DEV [COUNTER=VALUE...]: device statistics; fail unless each COUNTER has VALUE", stats);
TAVIK_DEVICE_LISTER(list_cards);
TAVIK_AT_RUN_END(remove_all_cards);

}  // namespace tavik::host
