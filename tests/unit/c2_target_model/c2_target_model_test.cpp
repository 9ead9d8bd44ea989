/*
 * Drives a model of a C2 target through its clock and data lines as a host would, in virtual time
 * that moves only when the host or a test advances it. Strobes build frames, frames build register
 * accesses, and those build the flash commands. FPDAT traffic has a required order: enable
 * programming, select FPDAT, see InBusy clear after a write and OutReady set before a read. The
 * model records breaches as violations; the fixture fails a test that leaves one on its host,
 * while the order test provokes them on hosts of its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hw/c2_target.h"

namespace {

using tavik::hw::c2_target;
using bytes = std::vector<uint8_t>;
constexpr uint64_t us = 1000;

// A host that bit-bangs the C2 protocol over the model in virtual time, the
// plain way: 1 us low per strobe, LSB first, WAIT answered or given up.
struct line_host {
  // The model reads time through a lambda that holds `this`, so a host has to stay where it was
  // built. t is declared first so that it is set before the model receives the clock.
  uint64_t t = 0;
  c2_target tgt{1024, 0x16, 0x03, [this] { return t; }};

  // The model judges a low phase by how far t moved between the two edges, so t must advance
  // before the clock rises: 1 us is a strobe, 25 us a reset.
  void strobe(uint64_t low = 1 * us) {
    tgt.set_clock(false);
    t += low;
    tgt.set_clock(true);
    t += 1 * us;
  }
  void send(unsigned bits, int n) {
    for (int i = 0; i < n; ++i) {
      tgt.set_data_level((bits >> i) & 1);
      strobe();
    }
  }
  // Bits arrive lowest first, so each enters at bit 7 and later shifts carry it down. For 0x03 the
  // first two strobes give 0x80 and 0xc0, and six more shifts leave 0x03.
  uint8_t receive() {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v >>= 1;
      strobe();
      if (tgt.data_line()) v |= 0x80;
    }
    return v;
  }
  // Gives up after 20 strobes with the line still low. The callers then return without a STOP, so
  // the frame stays open until a reset ends it.
  bool wait() {
    for (int i = 0; i < 20; ++i) {
      strobe();
      if (tgt.data_line()) return true;
      t += 1 * us;
    }
    return false;
  }
  // START must be clocked with the data line released, so driving begins only after it, and the
  // line is released again before STOP.
  void write_ar(uint8_t a) {
    strobe();
    tgt.set_data_driven(true);
    send(3, 2);
    send(a, 8);
    tgt.set_data_driven(false);
    strobe();
  }
  uint8_t read_ar() {
    strobe();
    tgt.set_data_driven(true);
    send(2, 2);
    tgt.set_data_driven(false);
    uint8_t s = receive();
    strobe();
    return s;
  }
  // Instruction 1 and a length field of 0 precede the single data byte; the target then answers
  // through WAIT. False means that it never did.
  bool write_dr(uint8_t d) {
    strobe();
    tgt.set_data_driven(true);
    send(1, 2);
    send(0, 2);
    send(d, 8);
    tgt.set_data_driven(false);
    if (!wait()) return false;
    strobe();
    return true;
  }
  std::optional<uint8_t> read_dr() {
    strobe();
    tgt.set_data_driven(true);
    send(0, 4);
    tgt.set_data_driven(false);
    if (!wait()) return std::nullopt;
    uint8_t d = receive();
    strobe();
    return d;
  }
  // A failed try costs a whole address read, 12 strobes or 24 us, plus a 1 us pause, so a limit of
  // 20 covers 500 us and one of 10000 covers 250 ms of virtual time.
  bool poll(uint8_t bit, bool want, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (bool(read_ar() & bit) == want) return true;
      t += 1 * us;
    }
    return false;
  }
  // One FPDAT byte as the core sends it: write, then wait for InBusy to clear.
  void fpdat(uint8_t b) {
    write_dr(b);
    ASSERT_TRUE(poll(c2_target::status_in_busy, false, 20));
  }
  std::optional<uint8_t> status() {
    if (!poll(c2_target::status_out_ready, true, 10000)) return std::nullopt;
    return read_dr();
  }
  // The FPCTL writes count only in this order, and the default 25 ms leaves a margin over the 20
  // ms the model accepts. The address register is left on FPCTL, so command() has to select FPDAT.
  void enable_programming(uint64_t settle = 25'000 * us) {
    write_ar(c2_target::reg_fpctl);
    write_dr(0x02);
    write_dr(0x01);
    t += settle;
  }
  std::optional<uint8_t> command(uint8_t cmd) {
    write_ar(c2_target::reg_fpdat);
    fpdat(cmd);
    return status();
  }
  // Two statuses are fetched, one for the command and one for the offset and length. A refusal or
  // timeout at the first returns at once, before an offset byte is sent.
  std::optional<uint8_t> block(uint8_t cmd, uint16_t off, uint8_t len) {
    auto s = command(cmd);
    if (s != c2_target::status_ok) return s;
    fpdat(off >> 8);
    fpdat(off & 0xff);
    fpdat(len);
    return status();
  }
  void erase() {
    ASSERT_EQ(command(c2_target::cmd_device_erase), c2_target::status_ok);
    for (uint8_t b : {0xde, 0xad, 0xa5}) fpdat(b);
    ASSERT_TRUE(poll(c2_target::status_out_ready, true, 10000));
  }
  // data must hold 1 to 256 bytes. The cast turns 256 into 0, which the target takes as 256; an
  // empty vector would announce 256 bytes and send none.
  void program(uint16_t off, const bytes& data) {
    ASSERT_EQ(block(c2_target::cmd_block_write, off, uint8_t(data.size())), c2_target::status_ok);
    for (uint8_t b : data) fpdat(b);
    ASSERT_TRUE(poll(c2_target::status_out_ready, true, 10000));
  }
  bytes read_back(uint16_t off, unsigned len) {
    bytes out;
    // EXPECT is used because a fatal ASSERT cannot leave a function that returns a value. Below,
    // 0xee fills in for a byte that never came and keeps the later ones in position.
    EXPECT_EQ(block(c2_target::cmd_block_read, off, uint8_t(len)), c2_target::status_ok);
    for (unsigned i = 0; i < len; ++i) {
      EXPECT_TRUE(poll(c2_target::status_out_ready, true, 10000));
      out.push_back(read_dr().value_or(0xee));
    }
    return out;
  }
};

struct c2_target_model : ::testing::Test {
  line_host h;
  void TearDown() override {
    for (auto& v : h.tgt.violations()) ADD_FAILURE() << "protocol violation: " << v;
  }
};

TEST_F(c2_target_model, frames_decode_with_the_documented_strobe_counts) {
  h.write_ar(c2_target::reg_revision_id);
  // START, 2 instruction bits, 8 address bits and STOP make 12 strobes. The data read that follows
  // has START, 4 instruction and length bits, 1 WAIT, 8 data bits and STOP, which make 15.
  EXPECT_EQ(h.tgt.strobes(), 12u);
  EXPECT_EQ(h.tgt.address_register(), c2_target::reg_revision_id);
  EXPECT_EQ(h.read_dr(), 0x03);
  EXPECT_EQ(h.tgt.strobes(), 12u + 15u);
  h.write_ar(c2_target::reg_device_id);
  EXPECT_EQ(h.read_dr(), 0x16);
  EXPECT_EQ(h.read_ar(), 0);  // nothing pending, nothing busy

  const auto& f = h.tgt.frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].kind, c2_target::frame_kind::address_write);
  EXPECT_EQ(f[0].bytes, bytes{0x01});
  EXPECT_EQ(f[1].kind, c2_target::frame_kind::data_read);
  EXPECT_EQ(f[1].bytes, bytes{0x03});
  EXPECT_EQ(f[1].wait_strobes, 1u);
  EXPECT_EQ(f[4].kind, c2_target::frame_kind::address_read);
  for (auto& fr : f) EXPECT_TRUE(fr.stopped);
  EXPECT_FALSE(h.tgt.in_frame());
}

TEST_F(c2_target_model, clock_low_phase_decides_between_strobe_reset_and_violation) {
  h.enable_programming();
  ASSERT_TRUE(h.tgt.programming_enabled());
  h.strobe(25 * us);  // reset pulse
  EXPECT_EQ(h.tgt.resets(), 1u);
  EXPECT_FALSE(h.tgt.programming_enabled());
  EXPECT_EQ(h.tgt.longest_strobe_low_ns(), 1 * us);

  h.strobe(10 * us);  // too long for a strobe, too short for a reset
  ASSERT_EQ(h.tgt.violations().size(), 1u);
  EXPECT_EQ(h.tgt.resets(), 1u);
  // The violation was intended; left in place, it would fail the test in TearDown.
  h.tgt.clear_violations();
}

TEST_F(c2_target_model, a_reset_ends_a_frame_in_progress) {
  h.tgt.faults.wait_never_ready = true;
  h.write_ar(c2_target::reg_device_id);
  EXPECT_EQ(h.read_dr(), std::nullopt);
  EXPECT_TRUE(h.tgt.in_frame());
  EXPECT_FALSE(h.tgt.data_line());  // held low through the WAIT
  EXPECT_EQ(h.tgt.frames().back().wait_strobes, 20u);
  EXPECT_FALSE(h.tgt.frames().back().stopped);
  h.tgt.faults.wait_never_ready = false;
  h.strobe(25 * us);
  EXPECT_FALSE(h.tgt.in_frame());
  EXPECT_EQ(h.read_dr(), 0x16);
}

TEST_F(c2_target_model, slow_wait_is_answered_after_the_configured_strobes) {
  h.tgt.times.wait_strobes = 5;
  h.write_ar(c2_target::reg_device_id);
  EXPECT_EQ(h.read_dr(), 0x16);
  EXPECT_EQ(h.tgt.frames().back().wait_strobes, 5u);
}

TEST_F(c2_target_model, flash_commands_need_the_enable_sequence_and_its_delay) {
  struct row {
    const char* what;
    bytes fpctl;
    uint64_t settle;
    uint8_t status;
  } rows[] = {
      {"no enable", {}, 25'000 * us, c2_target::status_refused},
      {"0x01 alone", {0x01}, 25'000 * us, c2_target::status_refused},
      {"reversed", {0x01, 0x02}, 25'000 * us, c2_target::status_refused},
      {"too early", {0x02, 0x01}, 19'000 * us, c2_target::status_refused},
      {"right", {0x02, 0x01}, 20'000 * us, c2_target::status_ok},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The reset drops an enable or a half-done command left by the row before. The command's own
    // strobes take far less than 1 ms before its byte arrives, so a settle time of 19 ms cannot
    // grow into 20.
    h.strobe(25 * us);
    h.write_ar(c2_target::reg_fpctl);
    for (uint8_t b : r.fpctl) h.write_dr(b);
    h.t += r.settle;
    EXPECT_EQ(h.command(c2_target::cmd_block_read), r.status);
  }
}

TEST_F(c2_target_model, erase_program_read_back_where_programming_only_clears_bits) {
  h.enable_programming();
  h.program(0x10, {0xf0, 0x0f, 0x55});
  EXPECT_EQ(h.read_back(0x10, 3), (bytes{0xf0, 0x0f, 0x55}));
  h.program(0x10, {0x0f, 0x0f, 0xaa});  // no erase between: bits only clear
  // The read starts one byte early and ends one late to show that the neighbours are untouched.
  // 0xf0 & 0x0f and 0x55 & 0xaa both give 0x00, while 0x0f stays.
  EXPECT_EQ(h.read_back(0x0f, 5), (bytes{0xff, 0x00, 0x0f, 0x00, 0xff}));
  h.erase();
  EXPECT_EQ(h.read_back(0x10, 3), (bytes{0xff, 0xff, 0xff}));
  EXPECT_EQ(h.tgt.flash, bytes(1024, 0xff));
}

TEST_F(c2_target_model, block_offsets_travel_high_byte_first_and_length_zero_means_256) {
  h.enable_programming();
  h.program(0x0123, {0x00});
  EXPECT_EQ(h.tgt.flash[0x0123], 0x00);
  const auto& w = h.tgt.fpdat_writes();
  EXPECT_EQ(bytes(w.end() - 4, w.end()), (bytes{0x01, 0x23, 0x01, 0x00}));

  ASSERT_EQ(h.block(c2_target::cmd_block_write, 0x100, 0), c2_target::status_ok);
  for (int i = 0; i < 256; ++i) h.fpdat(0x11);
  ASSERT_TRUE(h.poll(c2_target::status_out_ready, true, 10000));
  EXPECT_EQ(h.tgt.flash[0x100], 0x11);
  EXPECT_EQ(h.tgt.flash[0x1ff], 0x11);
  EXPECT_EQ(h.tgt.flash[0x200], 0xff);
}

TEST_F(c2_target_model, blocks_past_the_flash_end_are_refused) {
  h.enable_programming();
  // 1020 + 4 ends exactly at 1024 and fits; 1020 + 5 below ends at 1025 and does not. The four
  // bytes are read out so that this block is finished before the next command.
  EXPECT_EQ(h.block(c2_target::cmd_block_read, 1024 - 4, 4), c2_target::status_ok);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h.poll(c2_target::status_out_ready, true, 10000));
    h.read_dr();
  }
  EXPECT_EQ(h.block(c2_target::cmd_block_write, 1024 - 4, 5), c2_target::status_refused);
  EXPECT_EQ(h.block(c2_target::cmd_block_read, 0xff00, 1), c2_target::status_refused);
}

TEST_F(c2_target_model, fault_hooks) {
  h.enable_programming();
  h.tgt.faults.bad_status = 0x0c;
  EXPECT_EQ(h.command(c2_target::cmd_block_write), 0x0c);
  h.tgt.faults.bad_status.reset();

  h.tgt.faults.stuck_busy = true;
  h.write_ar(c2_target::reg_fpdat);
  h.write_dr(c2_target::cmd_block_read);
  EXPECT_FALSE(h.poll(c2_target::status_in_busy, false, 20));
  h.tgt.faults.stuck_busy = false;
  h.strobe(25 * us);  // only a reset frees it
  EXPECT_TRUE(h.poll(c2_target::status_in_busy, false, 1));
  // The reset that freed InBusy also dropped the enable, so flash commands would be refused
  // without this.
  h.enable_programming();
  h.write_ar(c2_target::reg_fpdat);
  h.write_dr(c2_target::cmd_block_read);

  // Set after the command has gone in, this fault holds back OutReady without losing the status,
  // which can be read as usual once the fault is lifted.
  h.tgt.faults.out_never_ready = true;
  h.t += 1000 * us;
  EXPECT_FALSE(h.poll(c2_target::status_out_ready, true, 100));
  h.tgt.faults.out_never_ready = false;
  EXPECT_EQ(h.status(), c2_target::status_ok);
}

TEST_F(c2_target_model, protocol_order_violations_are_flagged) {
  struct row {
    const char* what;
    void (*run)(line_host&);
    const char* violation;  // part of the first violation's text
  } rows[] = {
      {"FPDAT read with nothing ready",
       [](line_host& h) {
         h.write_ar(c2_target::reg_fpdat);
         h.read_dr();
       },
       "OutReady is clear"},
      {"FPDAT written while busy",
       [](line_host& h) {
         ASSERT_EQ(h.command(c2_target::cmd_device_erase), c2_target::status_ok);
         h.write_dr(0xde);
         h.write_dr(0xad);
       },
       "InBusy is set"},
      {"block address before the status",
       [](line_host& h) {
         h.write_ar(c2_target::reg_fpdat);
         h.fpdat(c2_target::cmd_block_read);
         h.fpdat(0x00);
       },
       "before the command's status"},
      {"START with the data line driven",
       [](line_host& h) {
         h.tgt.set_data_driven(true);
         h.strobe();
       },
       "START"},
      {"wrong erase confirmation",
       [](line_host& h) {
         ASSERT_EQ(h.command(c2_target::cmd_device_erase), c2_target::status_ok);
         h.fpdat(0xde);
         h.fpdat(0xbe);
       },
       "wrong erase confirmation"},
      // Polls skipped while the target happens to be ready by time alone.
      {"FPDAT written without an InBusy poll",
       [](line_host& h) {
         ASSERT_EQ(h.command(c2_target::cmd_device_erase), c2_target::status_ok);
         h.write_dr(0xde);
         h.t += 1000 * us;
         h.write_dr(0xad);
       },
       "without InBusy seen clear"},
      {"FPDAT read without an OutReady poll",
       [](line_host& h) {
         h.write_ar(c2_target::reg_fpdat);
         h.fpdat(c2_target::cmd_block_read);
         h.t += 1000 * us;
         h.read_dr();
       },
       "without OutReady seen set"},
      {"command before the erase was seen done",
       [](line_host& h) {
         ASSERT_EQ(h.command(c2_target::cmd_device_erase), c2_target::status_ok);
         for (uint8_t b : {0xde, 0xad, 0xa5}) h.fpdat(b);
         h.t += 100'000 * us;
         h.command(c2_target::cmd_block_read);
       },
       "before the previous one was seen done"},
      {"command before the block write was seen done",
       [](line_host& h) {
         ASSERT_EQ(h.block(c2_target::cmd_block_write, 0, 1), c2_target::status_ok);
         h.fpdat(0x12);
         h.t += 1000 * us;
         h.command(c2_target::cmd_block_read);
       },
       "before the previous one was seen done"},
  };
  // A new host for each row keeps one row's violation from being the first in the next, and keeps
  // h clean for TearDown. The check before the run shows that enabling alone breaks no rule.
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    line_host fresh;
    fresh.enable_programming();
    ASSERT_FALSE(fresh.tgt.protocol_violation());
    r.run(fresh);
    ASSERT_TRUE(fresh.tgt.protocol_violation());
    EXPECT_NE(fresh.tgt.violations().front().find(r.violation), std::string::npos) << fresh.tgt.violations().front();
  }
}

}  // namespace
