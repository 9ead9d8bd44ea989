// A simulated board with a C2 port: its clock and data lines are wired to a
// C2 target model, and it registers the port with the loaded core module the
// way a board driver does. Tests and the front end use it.
#pragma once
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "hw/c2_target.h"
#include "tavik/c2port.h"
#include "tavik/error_pointer.h"
#include "tavik/irq_state.h"
#include "tavik/module_host.h"
#include "tavik/virtual_time.h"

namespace tavik::boards {

class c2port_board {
 public:
  c2port_board(uint16_t block_bytes, uint16_t block_count, uint8_t device_id = 0x16, uint8_t revision_id = 0x01)
      // A target never holds more than the 16-bit offsets of the protocol reach.
      : target(std::min<uint32_t>(uint32_t(block_bytes) * block_count, 0x10000), device_id, revision_id,
               host::virtual_ns) {
    wiring_.ops = {block_bytes, block_count, claim_lines, data_line_dir, data_line_get, data_line_set, clock_line_set};
    wiring_.board = this;
  }
  c2port_board(const c2port_board&) = delete;
  c2port_board& operator=(const c2port_board&) = delete;

  // Registers the port with the loaded core: 0 or the negative error.
  long attach(const host::module_host& h, const char* name) {
    auto fn = h.lookup_as<c2port_port*(const char*, c2port_line_ops*)>("c2port_device_register");
    if (!fn) return -2;
    c2port_port* p = fn(name, &wiring_.ops);
    if (is_error_pointer(p)) return pointer_error(p);
    port = p;
    return 0;
  }
  void detach(const host::module_host& h) {
    auto fn = h.lookup_as<void(c2port_port*)>("c2port_device_unregister");
    if (fn && port) fn(port);
    port = nullptr;
  }
  // The port's class device, as a file path prefix ("c2port/c2port0/").
  std::string files() const { return "c2port/c2port" + std::to_string(port->port_id) + "/"; }

  c2port_line_ops& ops() { return wiring_.ops; }

  tavik::hw::c2_target target;
  c2port_port* port = nullptr;
  bool claimed = false;
  std::atomic<unsigned> claims = 0, releases = 0;
  std::atomic<uint64_t> clock_lows = 0;
  // Clock driven low, or raised again, while the calling processor had
  // interrupts on: the whole low phase belongs with interrupts off.
  std::atomic<unsigned> low_with_irqs_on = 0;
  // A frame's lines moved by a thread other than the one that started it.
  std::atomic<unsigned> interleaved = 0;
  // Line callbacks while the board kept the lines.
  std::atomic<unsigned> unclaimed_use = 0;
  // Lines handed over before the core had driven the clock high.
  std::atomic<unsigned> claimed_with_clock_not_high = 0;

 private:
  // The core keeps a pointer to our record and hands it back with the port;
  // the board sits right behind it.
  struct wiring {
    c2port_line_ops ops;
    c2port_board* board;
  } wiring_;

  static c2port_board& of(c2port_port* p) { return *reinterpret_cast<wiring*>(p->line_ops)->board; }

  void line_use() {
    if (!claimed) ++unclaimed_use;
    std::thread::id self = std::this_thread::get_id();
    if (!target.in_frame()) frame_owner_ = self;
    else if (frame_owner_ != self) ++interleaved;
  }

  static void claim_lines(c2port_port* p, int on) {
    c2port_board& b = of(p);
    if (on && b.clock_set_ != 1) ++b.claimed_with_clock_not_high;
    b.claimed = on;
    ++(on ? b.claims : b.releases);
  }
  static void data_line_dir(c2port_port* p, int dir) {
    c2port_board& b = of(p);
    b.line_use();
    b.target.set_data_driven(dir == 0);
  }
  static int data_line_get(c2port_port* p) {
    c2port_board& b = of(p);
    b.line_use();
    return b.target.data_line();
  }
  static void data_line_set(c2port_port* p, int level) {
    c2port_board& b = of(p);
    b.line_use();
    b.target.set_data_level(level);
  }
  // The core sets the clock high before it claims the lines, so that is
  // allowed while unclaimed; moving it low is not.
  static void clock_line_set(c2port_port* p, int level) {
    c2port_board& b = of(p);
    if (!level) {
      ++b.clock_lows;
      b.line_use();
      if (host::irqs_enabled()) ++b.low_with_irqs_on;
    } else if (b.clock_set_ == 0 && host::irqs_enabled()) {
      ++b.low_with_irqs_on;
    }
    b.clock_set_ = level;
    b.target.set_clock(level);
  }

  std::thread::id frame_owner_;
  int clock_set_ = -1;  // the level the core last drove the clock to; -1: never
};

}  // namespace tavik::boards
