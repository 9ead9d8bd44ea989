// The transmit operation with the two card buffers, completion chaining,
// transmit statuses and their counters.
#include "ne8390_support.h"

namespace tavik::test {
namespace {

// Opening the device programs the chip and adds register writes of its own, so the trace is
// cleared again; writes() then shows only what a test causes.
struct ne8390_tx : ne8390_test {
  void SetUp() override {
    ne8390_test::SetUp();
    open();
    chip.trace.clear();
  }
  // Returns the driver's verdict on a broadcast frame. The simulated chip finishes nothing by
  // itself: until a test calls chip.complete_transmit(), a second send finds the transmitter
  // occupied.
  int send(size_t size, uint8_t seed = 1, uint8_t tx_flags = 0) {
    return host::dev_xmit(dev, frame_to(broadcast, size, seed), tx_flags);
  }
  bool txing() const { return ei->mode_bits & ei_private::txing; }
};

TEST_F(ne8390_tx, short_frames_are_padded_to_sixty_bytes) {
  // The sizes straddle the 60-byte minimum and end with a full 1514-byte frame. The low byte of
  // each size doubles as the payload seed, so 1514 gives 234.
  for (size_t size : {42u, 59u, 60u, 61u, 1514u}) {
    SCOPED_TRACE(size);
    chip.sent.clear();
    uint64_t bytes_before = dev->stats.tx_bytes;
    ASSERT_EQ(send(size, static_cast<uint8_t>(size)), TRANSMIT_TAKEN);
    ASSERT_EQ(chip.sent.size(), 1u);
    bytes want = frame_to(broadcast, size, static_cast<uint8_t>(size));
    // A 42-byte frame gains 18 zero bytes, while 61 stays 61. The byte counter must grow by this
    // padded length, not by the length the host passed in.
    want.resize(std::max<size_t>(size, 60), 0);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(dev->stats.tx_bytes - bytes_before, want.size());
    // Frees the buffer for the next size; otherwise that frame would wait in the other buffer and
    // chip.sent would stay empty.
    chip.complete_transmit();
  }
  EXPECT_EQ(dev->stats.tx_packets, 5u);
  EXPECT_EQ(host::skb_stats().consumed, 5u);
  EXPECT_EQ(host::skb_stats().live(), 0u);
}

TEST_F(ne8390_tx, second_frame_waits_in_buffer_two_and_a_third_is_refused) {
  ASSERT_EQ(send(100, 1), TRANSMIT_TAKEN);
  EXPECT_EQ(chip.tpsr(), 0x40);
  // In tx1 and tx2, 0 means free, a positive value is the length of a frame waiting there, and -1
  // means the chip is sending it.
  EXPECT_EQ(ei->tx1, -1);
  EXPECT_EQ(ei->lasttx, -1);
  EXPECT_FALSE(netdev_tx_is_stopped(dev));

  ASSERT_EQ(send(200, 2), TRANSMIT_TAKEN);
  EXPECT_EQ(ei->tx2, 200);
  EXPECT_EQ(ei->tx_waiting, 1);
  EXPECT_EQ(chip.sent.size(), 1u) << "the second frame waits for the first";
  EXPECT_TRUE(std::equal(chip.memory.begin() + 0x4600, chip.memory.begin() + 0x4600 + 200,
                         frame_to(broadcast, 200, 2).begin()))
      << "buffer two starts six pages after buffer one";
  EXPECT_TRUE(netdev_tx_is_stopped(dev));

  EXPECT_EQ(send(300, 3), TRANSMIT_BUSY);
  EXPECT_EQ(dev->stats.tx_errors, 1u);
  EXPECT_TRUE(netdev_tx_is_stopped(dev));
  EXPECT_EQ(host::skb_stats().consumed, 2u) << "the refused buffer stays with the host";
  EXPECT_EQ(host::skb_stats().dropped, 1u);
  // The refusal path must also undo the masking done on entry: interrupt mask restored, line
  // enabled again. Otherwise the completion that frees a buffer could never be served.
  EXPECT_EQ(chip.imr(), 0x3f);
  EXPECT_EQ(host::irq_state(irq).depth, 0);
}

TEST_F(ne8390_tx, refusal_debug_site_prints_at_level_0x80) {
  debug_site_on("No Tx buffers free! tx1=%d tx2=%d last=%d\n");
  send(100);
  send(200);
  send(300);
  EXPECT_FALSE(host::log_contains("No Tx buffers free")) << "level 0x80 is off";
  // The message needs both switches: the debug site turned on and bit 0x80 in msg_enable. With
  // only the first, the refusal above stayed silent.
  ei->msg_enable = 0x80;
  send(300);
  EXPECT_TRUE(host::log_contains("eth0: No Tx buffers free! tx1=-1 tx2=200 last=-1")) << host::kernel_log_text();
}

TEST_F(ne8390_tx, completion_starts_the_waiting_buffer) {
  send(100, 1);
  send(200, 2);
  chip.complete_transmit();
  ASSERT_EQ(chip.sent.size(), 2u);
  EXPECT_EQ(chip.sent[1].bytes, frame_to(broadcast, 200, 2));
  // Page 0x46 is buffer two at 0x4600, started by the completion itself. lasttx is 2 for a buffer
  // started this way, against -2 when a send starts it directly; buffer one uses 1 and -1.
  EXPECT_EQ(chip.tpsr(), 0x46);
  EXPECT_EQ(ei->tx1, 0);
  EXPECT_EQ(ei->tx2, -1);
  EXPECT_EQ(ei->lasttx, 2);
  EXPECT_FALSE(netdev_tx_is_stopped(dev));

  send(300, 3);  // into buffer one, behind buffer two
  EXPECT_EQ(ei->tx1, 300);
  chip.complete_transmit();
  EXPECT_EQ(ei->tx2, 0);
  EXPECT_EQ(ei->tx1, -1);
  EXPECT_EQ(ei->lasttx, 1);
  EXPECT_EQ(chip.tpsr(), 0x40);

  chip.complete_transmit();
  EXPECT_EQ(ei->tx1, 0);
  // With nothing waiting, the finished buffer's number times ten is left in lasttx: 20 after
  // buffer one here, 10 after buffer two below, each meaning the transmitter went idle.
  EXPECT_EQ(ei->lasttx, 20);
  EXPECT_FALSE(txing());
  EXPECT_EQ(dev->stats.tx_packets, 3u);

  send(60, 4);
  send(60, 5);
  chip.complete_transmit();
  chip.complete_transmit();
  EXPECT_EQ(ei->lasttx, 10) << "buffer two finished with nothing to follow";
  EXPECT_FALSE(txing());
  EXPECT_EQ(chip.sent.size(), 5u);
  EXPECT_FALSE(host::log_contains("bogus"));
}

TEST_F(ne8390_tx, unexpected_last_buffer_is_reported_and_completed) {
  send(100);
  // Contradicts tx1, which is still -1 from the send. The completion must go by tx1: it logs the
  // mismatch, yet frees buffer one and counts the packet.
  ei->lasttx = 20;
  chip.complete_transmit();
  EXPECT_TRUE(host::log_contains("sim-ne: bogus last_tx_buffer 20, tx1=-1")) << host::kernel_log_text();
  EXPECT_EQ(host::kernel_log().back().level, 3);
  EXPECT_EQ(ei->tx1, 0);
  EXPECT_EQ(dev->stats.tx_packets, 1u);
}

TEST_F(ne8390_tx, transmit_statuses_and_their_counters) {
  // All fields are uint64_t, so the struct has no padding and the memcmp below compares counters
  // only.
  struct counts {
    uint64_t packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
  };
  struct {
    const char* name;
    uint8_t tsr;
    // The interrupt cause to raise, where it should differ from the one the chip picks for that
    // status. In the last case status 0x10 comes with the error cause 0x08: the error is counted,
    // but the buffer stays marked as sending because nothing was aborted.
    std::optional<uint8_t> cause;
    counts want;
    bool freed;
  } cases[] = {
      {"sent", 0x01, {}, {1, 0, 0, 0, 0, 0, 0, 0}, true},
      {"sent after a collision", 0x05, {}, {1, 0, 1, 0, 0, 0, 0, 0}, true},
      {"aborted", 0x08, {}, {0, 1, 16, 1, 0, 0, 0, 0}, true},
      {"underrun", 0x20, {}, {0, 1, 0, 0, 0, 1, 0, 0}, true},
      {"carrier lost, not sent", 0x10, {}, {0, 1, 0, 0, 1, 0, 0, 0}, true},
      {"heartbeat and window", 0xc0, {}, {0, 1, 0, 0, 0, 0, 1, 1}, true},
      {"error cause without abort", 0x10, 0x08, {0, 1, 0, 0, 1, 0, 0, 0}, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each status starts from a freshly initialised chip and zeroed statistics, so the expected
    // counts are absolute. An abort, for example, adds 16 collisions in one step.
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
    dev->stats = {};
    send(100);
    chip.complete_transmit(k.tsr, k.cause);
    const auto& s = dev->stats;
    counts got{s.tx_packets, s.tx_errors, s.collisions, s.tx_aborted_errors, s.tx_carrier_errors,
               s.tx_fifo_errors, s.tx_heartbeat_errors, s.tx_window_errors};
    EXPECT_EQ(std::memcmp(&got, &k.want, sizeof got), 0)
        << got.packets << " " << got.errors << " " << got.collisions << " " << got.aborted << " " << got.carrier
        << " " << got.fifo << " " << got.heartbeat << " " << got.window;
    EXPECT_EQ(ei->tx1 == 0, k.freed);
    // Bits 0x02 and 0x08 are transmit done and transmit error. Both must be clear even when the
    // buffer was not freed, or the same interrupt would be raised again.
    EXPECT_EQ(chip.isr() & 0x0a, 0) << "acknowledged";
  }
}

TEST_F(ne8390_tx, busy_transmitter_only_warns_and_keeps_the_buffer_marked) {
  send(100, 1);
  ei->mode_bits &= static_cast<uint8_t>(~ei_private::txing);  // the core lost track
  send(100, 2);
  EXPECT_TRUE(host::log_contains("eth0: trigger_send() called with the transmitter busy"));
  EXPECT_EQ(chip.sent.size(), 1u);
  // Buffer two is marked as being sent although the chip never started it: chip.sent still holds
  // one frame.
  EXPECT_EQ(ei->tx2, -1);
  EXPECT_EQ(ei->lasttx, -2);
  EXPECT_TRUE(txing());
}

TEST_F(ne8390_tx, chip_is_masked_while_the_frame_is_copied) {
  send(100);
  auto w = writes();
  // The required order is mask, copy, start: IMR to 0, then remote write (0x12), then transmit
  // (0x26). The last write of all puts IMR back to 0x3f.
  auto first_imr = std::find(w.begin(), w.end(), W(0xf, 0x00));
  auto start = std::find(w.begin(), w.end(), W(0, 0x26));
  ASSERT_NE(first_imr, w.end());
  ASSERT_NE(start, w.end());
  auto remote_write = std::find(w.begin(), w.end(), W(0, 0x12));
  EXPECT_LT(first_imr, remote_write);
  EXPECT_EQ(w.back(), W(0xf, 0x3f));
  EXPECT_EQ(ei->mode_bits & ei_private::irq_masked, 0);
}

TEST_F(ne8390_tx, frame_arriving_during_the_copy_is_served_after_it) {
  host::irq_line_state during{};
  // Starts at a value the test does not expect, so the 0x00 checked below proves the hook ran
  // during the send.
  uint8_t imr_during = 0xff;
  // Runs inside send(), just before the board copies the frame. The line is disabled once at that
  // point, so the received frame's interrupt has to wait until the driver enables it again.
  board.before_block_output = [&] {
    chip.receive(frame_to(station, 70, 5));
    during = host::irq_state(irq);
    imr_during = chip.imr();
  };
  send(100);
  EXPECT_EQ(imr_during, 0x00);
  EXPECT_EQ(during.depth, 1);
  EXPECT_EQ(received().size(), 1u) << "delivered when the line came back";
  EXPECT_EQ(host::irq_state(irq).depth, 0);
}

TEST_F(ne8390_tx, time_stamps_are_requested_by_the_buffer_flags) {
  struct {
    uint8_t flags;
    unsigned stamps;
  } cases[] = {{0x00, 0}, {0x01, 0}, {0x02, 1}, {0x80, 1}, {0x82, 1}};
  // Flags 0x02 and 0x80 each ask for a stamp, and 0x82 still gives one, not two. The counters are
  // reset for each frame, and completing it leaves a free buffer for the next.
  for (auto k : cases) {
    host::skb_stats() = {};
    send(60, 1, k.flags);
    chip.complete_transmit();
    EXPECT_EQ(host::skb_stats().clone_tx_timestamp, 1u);
    EXPECT_EQ(host::skb_stats().tstamp_tx, k.stamps) << int(k.flags);
  }
}

}  // namespace
}  // namespace tavik::test
