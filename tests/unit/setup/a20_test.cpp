// Opening A20: which methods run, in which order, until the line answers.
#include "setup_fixture.h"

namespace setup_test {
namespace {

struct a20 : machine {
  host::a20_gate gate;
  void SetUp() override {
    machine::SetUp();
    host::fake().trace_ports = false;  // the probes' pauses would fill it
    bios().a20 = false;
    gate = {};
  }
};

TEST_F(a20, already_on_returns_at_the_first_probe_without_the_bios) {
  bios().a20 = true;
  gate.install();
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_TRUE(bios().calls.empty());
  EXPECT_TRUE(gate.kbc_commands.empty());
  EXPECT_EQ(gate.port_92, 0);
}

// The controller's output port gets 0xdf: the reset line released (bit 0),
// A20 on (bit 1), the keyboard's interrupt on and the mouse's off (bits 4
// and 5), the keyboard's clock and data released (bits 6 and 7).
TEST_F(a20, each_method_in_turn_until_one_works) {
  struct {
    const char *what;
    bool bios_service, kbc_present, keyboard_controller, fast_gate;
    unsigned delay;  // memory writes before an opened gate shows
    unsigned bios_calls;
    std::vector<u8> kbc_commands;
    u8 output_port;  // 0xdd: as the controller had it
    u8 port_92;
  } cases[] = {
      {"the BIOS", true, true, true, true, 0, 1, {}, 0xdd, 0},
      // Slower than the probe after the call: the probe after the drain sees it.
      {"the BIOS, slowly", true, true, true, true, 40, 1, {}, 0xdd, 0},
      {"the keyboard controller", false, true, true, true, 0, 1, {0xd1, 0xff}, 0xdf, 0},
      {"the fast gate, the controller not answering", false, true, false, true, 0, 1, {0xd1, 0xff}, 0xdf, 0x02},
      {"the fast gate, no controller", false, false, false, true, 0, 1, {}, 0xdd, 0x02},
  };
  for (const auto &c : cases) {
    SetUp();
    gate.delay = c.delay;
    gate.bios_service = c.bios_service;
    gate.kbc_present = c.kbc_present;
    gate.keyboard_controller = c.keyboard_controller;
    gate.fast_gate = c.fast_gate;
    gate.install();
    EXPECT_EQ(a20_gate_open(), 0) << c.what;
    EXPECT_TRUE(bios().a20) << c.what;
    EXPECT_EQ(bios().count(0x15, 0x2401), c.bios_calls) << c.what;
    EXPECT_EQ(gate.kbc_commands, c.kbc_commands) << c.what;
    EXPECT_EQ(gate.output_port, c.output_port) << c.what;
    EXPECT_EQ(gate.port_92, c.port_92) << c.what;
  }
}

TEST_F(a20, a_slow_gate_is_waited_for_and_the_reset_bit_never_written) {
  gate.bios_service = false;
  gate.keyboard_controller = false;
  gate.kbc_present = false;
  gate.delay = 1000;  // beyond a short probe of 32
  gate.port_92 = 0x01;
  gate.install();
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(gate.port_92, 0x02);
  EXPECT_EQ(bios().count(0x15, 0x2401), 1u);
}

// Every method fails on the first attempt; the BIOS's works on its second
// call, so the gate is tried again from the start.
TEST_F(a20, a_failed_attempt_is_followed_by_another) {
  gate.keyboard_controller = false;
  gate.fast_gate = false;
  gate.install();
  unsigned calls = 0;
  bios().on_ax(0x15, 0x2401, [&calls](bios_regs &r) {
    if (++calls < 2) return void(r.eflags |= bios_regs::CF);
    bios().a20_on_after(0);
  });
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(calls, 2u);
}

// A line that never answers: 255 attempts, then the program says so and
// stops instead of leaving real mode. (Without a keyboard controller each
// attempt makes one long test, not two.)
TEST_F(a20, a_gate_that_never_opens_stops_the_boot_after_255_attempts) {
  gate.bios_service = false;
  gate.kbc_present = false;
  gate.fast_gate = false;
  gate.install();
  EXPECT_EQ(run(realmode_exit), "halted");
  EXPECT_EQ(screen(), "A20 gate not responding, unable to boot...\r\n");
  EXPECT_EQ(bios().count(0x15, 0x2401), 255u);
  EXPECT_EQ(gate.port_92, 0x02);
  EXPECT_FALSE(bios().jumped);
}

TEST_F(a20, the_probe_leaves_the_word_it_tests_as_it_was) {
  bios().write<u32>(0x200, 0xdeadbeef);
  EXPECT_EQ(a20_probe(32), 0);
  EXPECT_EQ(bios().read<u32>(0x200), 0xdeadbeefu);
  bios().a20 = true;
  EXPECT_EQ(a20_probe(32), 1);
  EXPECT_EQ(bios().read<u32>(0x200), 0xdeadbeefu);
}

TEST_F(a20, the_controller_drain_reads_out_waiting_bytes_and_gives_up_on_0xff) {
  struct {
    std::vector<u8> statuses;  // status readings in order, then idle
    int result;
    unsigned data_reads;
  } cases[] = {
      {{}, 0, 0},
      {{0x01, 0x01, 0x02}, 0, 2},                // two bytes out, then input busy once
      {std::vector<u8>(31, 0xff), 0, 31},        // 31 readings of 0xff are taken as bytes
      {std::vector<u8>(32, 0xff), -1, 31},       // the 32nd means no controller
      {std::vector<u8>(99999, 0x02), 0, 0},      // idle at the last of 100000 passes
      {std::vector<u8>(100000, 0x02), -1, 0},    // never idle
  };
  for (const auto &c : cases) {
    SetUp();
    size_t next = 0;
    unsigned data_reads = 0;
    host::fake().port_in = [&](u16 port, u8) -> u32 {
      if (port == 0x60) return data_reads++, 0;
      if (port == 0x64) return next < c.statuses.size() ? c.statuses[next++] : 0;
      return 0xff;
    };
    EXPECT_EQ(kbc_drain(), c.result) << c.statuses.size();
    EXPECT_EQ(data_reads, c.data_reads) << c.statuses.size();
  }
}

}  // namespace
}  // namespace setup_test
