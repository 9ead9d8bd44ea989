// The receive-ring walk: frames delivered intact across the ring's wrap,
// header checks, the walk's limit, allocation failure and the boundary
// kept inside the ring.
#include <algorithm>

#include "ne8390_support.h"

namespace tavik::test {
namespace {

struct ne8390_rx : ne8390_test {
  void SetUp() override {
    ne8390_test::SetUp();
    open();
  }
  // Stores frames without letting the interrupt in.
  hw::ns8390::rx_outcome store(const bytes& f) {
    if (!line_held) disable_irq_nosync(irq);
    line_held = true;
    return chip.receive(f);
  }
  void release_line() {
    if (line_held) enable_irq(irq);
    line_held = false;
  }
  // Consumes one-page frames until the chip writes at `page`.
  void advance_to(uint8_t page) {
    while (chip.curr() != page) chip.receive(frame_to(station, 60));
    received().clear();
    dev->stats = {};
  }
  bool line_held = false;
};

TEST_F(ne8390_rx, frames_arrive_intact_across_the_ring_wrap) {
  uint64_t total = 0;
  size_t sizes[] = {60, 251, 252, 508, 1000, 1514, 64, 777};
  int n = 0;
  for (int round = 0; round < 6; ++round)
    for (size_t size : sizes) {
      bytes f = frame_to(n % 5 ? station : broadcast, size, static_cast<uint8_t>(n));
      ASSERT_EQ(chip.receive(f), hw::ns8390::rx_outcome::stored);
      ASSERT_EQ(received().size(), static_cast<size_t>(n + 1));
      EXPECT_EQ(received().back().bytes, f) << n;
      EXPECT_EQ(received().back().pkt_type, n % 5 ? FRAME_TO_HOST : FRAME_BROADCAST);
      total += size;
      ++n;
    }
  EXPECT_EQ(dev->stats.rx_packets, static_cast<uint64_t>(n));
  EXPECT_EQ(dev->stats.rx_bytes, total);
  EXPECT_EQ(dev->stats.multicast, 10u) << "broadcast frames count as multicast";
  EXPECT_EQ(dev->stats.rx_errors, 0u);
  EXPECT_EQ(host::skb_stats().live(), 0u);
}

TEST_F(ne8390_rx, header_counts_outside_64_to_1522_are_length_errors) {
  struct {
    size_t frame;                // bytes the chip stores
    std::optional<uint16_t> count;  // header count, when not the true one
    bool delivered;
  } cases[] = {{60, 63, false}, {60, {}, true}, {1518, {}, true}, {1518, 1523, false}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.count.value_or(static_cast<uint16_t>(k.frame + 4)));
    received().clear();
    dev->stats = {};
    chip.faults.bad_count = k.count;
    chip.receive(frame_to(station, k.frame, 3));
    EXPECT_EQ(received().size(), k.delivered ? 1u : 0u);
    EXPECT_EQ(dev->stats.rx_length_errors, k.delivered ? 0u : 1u);
    EXPECT_EQ(dev->stats.rx_errors, k.delivered ? 0u : 1u);
    EXPECT_EQ(static_cast<uint8_t>(chip.bnry() + 1), chip.curr()) << "skipped by its header's next page";
  }
  chip.receive(frame_to(station, 100, 4));
  EXPECT_EQ(received().back().bytes, frame_to(station, 100, 4));
}

TEST_F(ne8390_rx, header_next_page_is_checked_against_the_count) {
  // A 100-byte frame takes one page: next should be this + 1, or the ring's
  // first page when this is its last; one more is tolerated, anything else
  // resynchronises the ring to the write page.
  struct {
    uint8_t at;    // page the frame is stored at
    uint8_t next;  // its header's next page
    bool accepted;
  } cases[] = {
      {0x4c, 0x4d, true},  {0x4c, 0x4e, true},  {0x4c, 0x4f, false}, {0x4c, 0x4c, false}, {0x4c, 0x61, false},
      {0x7f, 0x4c, true},  {0x7f, 0x4d, true},  {0x7f, 0x80, true},  {0x7f, 0x4e, false}, {0x7f, 0x7f, false},
      {0x7f, 0x4b, false},
  };
  for (auto k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "at " << int(k.at) << " next " << int(k.next));
    advance_to(k.at);
    received().clear();
    dev->stats = {};
    chip.faults.bogus_next_page = k.next;
    store(frame_to(station, 100, 1));
    store(frame_to(station, 100, 2));
    release_line();
    if (k.accepted) {
      ASSERT_GE(received().size(), 1u);
      EXPECT_EQ(received()[0].bytes, frame_to(station, 100, 1));
      EXPECT_EQ(dev->stats.rx_errors, 0u);
    } else {
      EXPECT_EQ(received().size(), 0u) << "everything in the ring is dropped";
      EXPECT_EQ(dev->stats.rx_errors, 1u);
      EXPECT_EQ(ei->next_rx_page, chip.curr());
    }
    EXPECT_GE(chip.bnry(), 0x4c) << "the boundary stays inside the ring";
    EXPECT_LT(chip.bnry(), 0x80);
    // Whatever happened, the ring is in step with the chip again.
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
  }
}

TEST_F(ne8390_rx, resynchronising_at_the_first_page_keeps_the_boundary_in_the_ring) {
  advance_to(0x60);
  // Frames fill the ring from 0x60 to its end, so the chip's next write
  // page is the ring's first; the first header is damaged.
  chip.faults.bogus_next_page = 0x20;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(store(frame_to(station, 1000)), hw::ns8390::rx_outcome::stored);
  ASSERT_EQ(chip.curr(), 0x4c);
  release_line();
  EXPECT_EQ(dev->stats.rx_errors, 1u);
  EXPECT_EQ(ei->next_rx_page, 0x4c);
  EXPECT_EQ(chip.bnry(), 0x7f) << "the ring's last page, not the page below it";

  // With the boundary inside the ring the chip stops short of unread data.
  int stored = 0;
  hw::ns8390::rx_outcome out{};
  while (stored < 100 && (out = store(frame_to(station, 60))) == hw::ns8390::rx_outcome::stored) ++stored;
  EXPECT_EQ(out, hw::ns8390::rx_outcome::overrun);
  EXPECT_EQ(stored, 51);
  release_line();
  EXPECT_EQ(dev->stats.rx_over_errors, 1u);
}

TEST_F(ne8390_rx, frame_ending_at_the_ring_end_leaves_the_boundary_at_the_last_page) {
  advance_to(0x7c);
  chip.receive(frame_to(station, 1000, 8));  // pages 7c-7f, next is 4c
  ASSERT_EQ(chip.curr(), 0x4c);
  EXPECT_EQ(received().back().bytes, frame_to(station, 1000, 8));
  EXPECT_EQ(chip.bnry(), 0x7f);
  EXPECT_EQ(ei->next_rx_page, 0x4c);
}

TEST_F(ne8390_rx, next_page_beyond_the_ring_is_noticed_and_reading_resumes_at_its_start) {
  advance_to(0x7f);
  chip.faults.bogus_next_page = 0x80;  // what an unwrapped pointer would say
  chip.receive(frame_to(station, 100, 1));
  EXPECT_TRUE(host::log_contains("eth0: next frame inconsistency, 0x80")) << host::kernel_log_text();
  EXPECT_EQ(ei->next_rx_page, 0x4c);
  EXPECT_EQ(chip.bnry(), 0x7f);
  chip.receive(frame_to(station, 100, 2));
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(received()[1].bytes, frame_to(station, 100, 2));
}

TEST_F(ne8390_rx, one_walk_reads_nine_frames) {
  for (int i = 0; i < 10; ++i) store(frame_to(station, 100, static_cast<uint8_t>(i)));
  chip.trace.clear();
  fn<void(netdev_record*)>("ei_poll")(dev);
  EXPECT_EQ(received().size(), 9u);
  EXPECT_EQ(std::count(chip.trace.begin(), chip.trace.end(), W(0x7, 0x05)), 1);
  EXPECT_NE(static_cast<uint8_t>(chip.bnry() + 1), chip.curr()) << "the tenth is still in the ring";
  release_line();
  EXPECT_EQ(received().size(), 9u);
  chip.receive(frame_to(station, 100, 10));
  ASSERT_EQ(received().size(), 11u);
  EXPECT_EQ(received()[9].bytes, frame_to(station, 100, 9));
}

TEST_F(ne8390_rx, no_buffer_leaves_the_frame_in_the_ring) {
  for (uint32_t level : {0x00u, 0x40u}) {
    SCOPED_TRACE(level);
    ei->msg_enable = level;
    host::clear_kernel_log();
    received().clear();
    dev->stats = {};
    uint8_t before = chip.bnry();
    host::fail_skb_allocs(1);
    chip.receive(frame_to(station, 90, 1));
    EXPECT_EQ(received().size(), 0u);
    EXPECT_EQ(dev->stats.rx_dropped, 1u);
    EXPECT_EQ(chip.bnry(), before);
    EXPECT_EQ(host::log_contains("eth0: Couldn't allocate a sk_buff of size 90"), level != 0);
    chip.receive(frame_to(station, 90, 2));
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].bytes, frame_to(station, 90, 1));
  }
}

TEST_F(ne8390_rx, damaged_frames_are_counted_and_skipped) {
  ei->msg_enable = 0x40;
  chip.faults.fifo_error = true;
  chip.receive(frame_to(station, 80, 1));
  EXPECT_EQ(received().size(), 0u);
  EXPECT_EQ(dev->stats.rx_errors, 1u);
  EXPECT_EQ(dev->stats.rx_fifo_errors, 1u);
  EXPECT_TRUE(host::log_contains("eth0: bogus packet: status=0x8 nxpg=0x4d size=84")) << host::kernel_log_text();
  chip.receive(frame_to(station, 80, 2));
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ne8390_rx, mismatched_read_pointer_is_reported_at_level_0x800) {
  ei->msg_enable = 0x800;
  chip.receive(frame_to(station, 80, 1));
  EXPECT_FALSE(host::log_contains("mismatched"));
  ei->next_rx_page = 0x50;
  chip.receive(frame_to(station, 80, 2));
  EXPECT_TRUE(host::log_contains("eth0: mismatched read page pointers 4d vs 50")) << host::kernel_log_text();
  EXPECT_EQ(received().size(), 2u) << "only reported";
}

// The host keeps the frames a device handed up until they are taken, and
// knows each one's device by its record. A card removed with frames untaken
// takes them with it: a card plugged in later, whose record may sit at the
// same address, must never be handed them.
TEST_F(ne8390_rx, a_removed_cards_untaken_frames_go_with_it) {
  boards::sim_ne_board other;
  boards::sim_ne_board::options at_0x320;
  at_0x320.io_base = 0x320;
  at_0x320.irq = 11;
  ASSERT_EQ(other.probe(at_0x320), 0) << host::kernel_log_text();
  ASSERT_EQ(host::dev_open(other.dev()), 0);
  ASSERT_EQ(chip.receive(frame_to(station, 100, 1)), hw::ns8390::rx_outcome::stored);
  ASSERT_EQ(other.chip.receive(frame_to(station, 100, 2)), hw::ns8390::rx_outcome::stored);
  ASSERT_EQ(received().size(), 2u);

  const netdev_record* removed = dev;
  board.remove();
  auto of = [&](const netdev_record* d) {
    return std::count_if(received().begin(), received().end(), [d](auto& f) { return f.dev == d; });
  };
  EXPECT_EQ(of(removed), 0) << "the removed card's frame stays queued";
  ASSERT_EQ(received().size(), 1u) << "the other card's frame stays until it is taken";
  EXPECT_EQ(received()[0].bytes, frame_to(station, 100, 2));

  ASSERT_EQ(board.probe({}), 0) << host::kernel_log_text();
  EXPECT_EQ(of(board.dev()), 0) << (board.dev() == removed ? "at the removed card's address" : "");
  other.remove();
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace tavik::test
