// The 8390 core loaded from its module file, with a simulated NE-style card
// probed by its board driver: what every 8390 test starts from.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "8390.h"
#include "boards/sim_ne_board.h"
#include "module_test_support.h"
#include "tavik/dyndbg.h"
#include "tavik/ether.h"
#include "tavik/interrupt.h"
#include "tavik/irq_lines.h"
#include "tavik/kernel_log.h"
#include "tavik/module.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"
#include "tavik/virtual_time.h"

namespace tavik::test {

using bytes = std::vector<uint8_t>;
using access = hw::ns8390::access;

inline const bytes station = {0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};
inline const bytes broadcast(6, 0xff);

// An Ethernet frame to `dest` of `size` bytes with a recognisable payload.
inline bytes frame_to(const bytes& dest, size_t size, uint8_t seed = 1) { return boards::wire_frame(dest, size, seed); }

inline access W(uint8_t offset, uint8_t value, uint8_t page = 0) { return {true, offset, page, value}; }

class ne8390_test : public ::testing::Test {
 protected:
  host::module_host* h = nullptr;
  boards::sim_ne_board board;
  hw::ns8390& chip = board.chip;
  netdev_record* dev = nullptr;
  ei_private* ei = nullptr;
  unsigned irq = 10;

  // Load arguments for the module (e.g. "msg_enable=3").
  virtual std::vector<std::string> load_args() { return {}; }
  virtual boards::sim_ne_board::options board_options() { return {}; }

  void SetUp() override {
    h = &fresh_host();
    host::reset_netdev_host();
    host::reset_irq_lines();
    auto r = h->load_file(module_path("8390"), load_args());
    ASSERT_TRUE(r) << r.message << "\n" << host::kernel_log_text();
    auto opt = board_options();
    irq = opt.irq;
    ASSERT_EQ(board.probe(opt), 0) << host::kernel_log_text();
    dev = board.dev();
    ei = board.ei();
    chip.trace.clear();
  }

  void TearDown() override {
    board.remove();
    host::reset_irq_lines();
    h->unload_all();
    host::reset_netdev_host();
  }

  template <class F>
  F* fn(const char* name) {
    auto* p = exported<F>(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
  }

  void open() { ASSERT_EQ(host::dev_open(dev), 0) << host::kernel_log_text(); }

  // Register writes (offsets 0-0xf) since the trace was last cleared.
  std::vector<access> writes() const { return chip.register_writes(); }

  static int logged_count(const std::string& text) {
    int n = 0;
    for (auto& l : host::kernel_log()) n += l.text.find(text) != std::string::npos;
    return n;
  }

  // Switches on the debug site with this format.
  void debug_site_on(const char* format) {
    auto* m = h->find("8390");
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < m->debug_sites.size(); ++i)
      if (std::strcmp(m->debug_sites[i].record->format, format) == 0) {
        ASSERT_EQ(h->set_debug_site(*m, i, true), 0);
        return;
      }
    FAIL() << "no debug site " << format;
  }

  // The frames the core handed up so far.
  std::deque<host::received_frame>& received() { return host::received_frames(); }
  uint8_t bnry() const { return chip.bnry(); }
};

}  // namespace tavik::test
