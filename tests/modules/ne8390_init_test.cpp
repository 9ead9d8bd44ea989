// Allocation with its message level, chip initialisation, the receive
// filter, open, close and statistics.
#include "ne8390_support.h"

namespace tavik::test {
namespace {

using ne8390_init = ne8390_test;

// The filter index computed without the core's route: the reflected CRC-32
// of the address, its low six bits read in reverse order.
unsigned reference_index(const uint8_t* a) {
  // The register starts at all ones and is not inverted at the end. Bits enter lowest first, which
  // is why the polynomial appears in its reflected form.
  uint32_t crc = 0xffffffff;
  for (int i = 0; i < 6; ++i) {
    crc ^= a[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
  }
  unsigned idx = 0;
  // Bit b moves to bit 5 - b, so low bits 000001 become 100000, index 32.
  for (int b = 0; b < 6; ++b) idx |= ((crc >> b) & 1u) << (5 - b);
  return idx;
}
// Returns the whole register before any bit reversal, so that a test can search for an address
// with a chosen low byte.
uint32_t reference_crc(const uint8_t* a) {
  uint32_t crc = 0xffffffff;
  for (int i = 0; i < 6; ++i) {
    crc ^= a[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
  }
  return crc;
}

TEST(ne8390_alloc, message_level_and_banner_follow_the_parameter) {
  // A parameter n from 1 to 31 gives a level with its n lowest bits set: 2 gives 0x03, 6 gives
  // 0x3f and 12 gives 0xfff. Values outside the range, here 32 and -1, fall back to 0xc3. The
  // banner is expected once per load although two devices are allocated, and not at all when the
  // level is zero.
  struct {
    const char* arg;
    uint32_t level;
    int banners;  // over two allocations
  } cases[] = {
      {nullptr, 0, 0},
      {"msg_enable=1", 0x01, 1},
      {"msg_enable=12", 0xfff, 1},
      {"msg_enable=31", 0x7fffffff, 1},  // the build also refuses a form that overflows here
      {"msg_enable=32", 0xc3, 1},
      {"msg_enable=-1", 0xc3, 1},
      {"msg_enable=2", 0x03, 1},
      {"msg_enable=6", 0x3f, 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.arg ? k.arg : "default");
    auto& h = fresh_host();
    std::vector<std::string> args;
    if (k.arg) args.push_back(k.arg);
    ASSERT_TRUE(h.load_file(module_path("8390"), args));
    auto alloc = exported<netdev_record*(int)>("__alloc_ei_netdev");
    netdev_record* a = alloc(16);
    netdev_record* b = alloc(0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<ei_private*>(netdev_private_area(a))->msg_enable, k.level);
    EXPECT_EQ(a->netdev_ops, h.lookup("ei_netdev_ops"));
    EXPECT_EQ(std::string(a->name), "eth%d") << "not registered";
    int banners = 0;
    for (auto& l : host::kernel_log()) banners += l.level == 6 && l.text.find("lib8390") == 0;
    EXPECT_EQ(banners, k.banners) << host::kernel_log_text();
    // Both records go before the module does, because their netdev_ops points into it.
    free_netdev(a);
    free_netdev(b);
    h.unload_all();
  }
}

TEST(ne8390_alloc, failed_host_allocation_gives_null) {
  auto& h = fresh_host();
  ASSERT_TRUE(h.load_file(module_path("8390")));
  auto alloc = exported<netdev_record*(int)>("__alloc_ei_netdev");
  // Arms a single failure, so the next allocation gets no record from the host and has to pass the
  // null on instead of filling it in.
  host::fail_netdev_allocs(1);
  EXPECT_EQ(alloc(0), nullptr);
  h.unload_all();
}

// The register writes expected from NS8390_init, in order. W takes offset, value and page, with
// page 0 as the default. The page is the one selected when the write happens, so W(0, 0x61) is
// still a page 0 write although it selects page 1, and W(0, 0x21, 1) is the write that leaves page
// 1 again.
std::vector<access> init_writes(const bytes& addr, bool start) {
  std::vector<access> w = {W(0, 0x21), W(0xe, 0x48), W(0xa, 0), W(0xb, 0), W(0xc, 0x20), W(0xd, 0x02),
                           W(0x4, 0x40), W(0x1, 0x4c), W(0x3, 0x7f), W(0x2, 0x80), W(0x7, 0xff), W(0xf, 0x00),
                           W(0, 0x61)};
  for (int i = 0; i < 6; ++i) w.push_back(W(static_cast<uint8_t>(1 + i), addr[i], 1));
  w.push_back(W(0x7, 0x4c, 1));
  w.push_back(W(0, 0x21, 1));
  if (!start) return w;
  // Starting first clears old causes and only then unmasks them with 0x3f, so nothing stale raises
  // the line. The chip is started before 0x00 takes the transmitter out of loopback. The writes
  // from W(0xc, 0x04) on are the receive filter being loaded with an empty hash.
  for (auto a : {W(0x7, 0xff), W(0xf, 0x3f), W(0, 0x22), W(0xd, 0x00), W(0xc, 0x04), W(0, 0x60)}) w.push_back(a);
  for (int i = 0; i < 8; ++i) w.push_back(W(static_cast<uint8_t>(8 + i), 0, 1));
  w.push_back(W(0, 0x20, 1));
  w.push_back(W(0xc, 0x04));
  return w;
}

TEST_F(ne8390_init, register_trace_for_both_start_modes) {
  auto ns_init = fn<void(netdev_record*, int)>("NS8390_init");
  for (bool start : {false, true}) {
    SCOPED_TRACE(start);
    // The fixture's setup and the previous mode also wrote registers, so the trace has to start
    // empty for an exact comparison.
    chip.trace.clear();
    ns_init(dev, start);
    EXPECT_EQ(writes(), init_writes(station, start));
    EXPECT_EQ(chip.started(), start);
    EXPECT_EQ(chip.imr(), start ? 0x3f : 0x00);
    EXPECT_EQ(chip.tcr(), start ? 0x00 : 0x02);
  }
}

TEST_F(ne8390_init, data_configuration_follows_the_board_mode) {
  auto ns_init = fn<void(netdev_record*, int)>("NS8390_init");
  // Word width adds 0x01 to the base 0x48 and byte order adds 0x02, but the second counts only
  // together with the first: a big-endian board on a byte-wide bus still gets 0x48.
  struct {
    uint8_t mode;
    uint8_t dcr;
  } cases[] = {{0, 0x48}, {ei_private::word_wide, 0x49}, {ei_private::big_endian, 0x48},
               {ei_private::word_wide | ei_private::big_endian, 0x4b}};
  for (auto k : cases) {
    ei->mode_bits = k.mode;
    chip.trace.clear();
    ns_init(dev, 0);
    ASSERT_GE(writes().size(), 2u);
    // The second write of the sequence, directly after the stop command.
    EXPECT_EQ(writes()[1], W(0xe, k.dcr)) << int(k.mode);
  }
}

TEST_F(ne8390_init, address_read_back_check_reads_each_byte_after_writing_it) {
  ei->msg_enable = 0x02;
  chip.trace.clear();
  fn<void(netdev_record*, int)>("NS8390_init")(dev, 0);
  for (uint8_t i = 1; i <= 6; ++i) {
    auto it = std::find(chip.trace.begin(), chip.trace.end(), W(i, station[i - 1], 1));
    ASSERT_NE(it, chip.trace.end());
    // The entry straight after the write must be a read of the same offset on page 1, giving the
    // same byte. A check that wrote all six bytes first and read them later would fail here.
    EXPECT_EQ(*(it + 1), (access{false, i, 1, station[i - 1]}));
  }
  EXPECT_FALSE(host::log_contains("mismap"));
}

TEST_F(ne8390_init, address_that_reads_back_wrong_is_reported_at_level_0x02_and_kept) {
  // A report needs both a byte that reads back wrong and level 0x02; the last two rows each lack
  // one of them. The number in the message is the byte's index, counted from 0.
  struct {
    uint32_t level;
    std::optional<uint8_t> bad;
    const char* message;
  } cases[] = {
      {0x02, 3, "eth0: Hw. address read/write mismap 3"},
      {0x02, 0, "eth0: Hw. address read/write mismap 0"},
      {0x00, 5, nullptr},
      {0x02, {}, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.level << " " << int(k.bad.value_or(0xff)));
    host::clear_kernel_log();
    ei->msg_enable = k.level;
    chip.faults.par_misread = k.bad;
    chip.trace.clear();
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 0);
    EXPECT_EQ(logged_count("mismap"), k.message ? 1 : 0) << host::kernel_log_text();
    if (k.message) {
      EXPECT_TRUE(host::log_contains(k.message)) << host::kernel_log_text();
      EXPECT_EQ(host::kernel_log().back().level, 3);
    }
    EXPECT_EQ(writes(), init_writes(station, false)) << "initialisation goes on";
    EXPECT_TRUE(std::equal(chip.par().begin(), chip.par().end(), station.begin())) << "the written value stays";
  }
  chip.faults.par_misread.reset();
}

TEST_F(ne8390_init, receive_filter_modes) {
  open();
  // The expected filter value builds up from 0x04 for broadcast: 0x08 is added for multicast and
  // 0x10 for promiscuous mode, which gives 0x0c and 0x1c. Both wide modes also fill the hash with
  // ones, whatever addresses are on the list.
  struct {
    const char* name;
    unsigned flags;
    bool one_address;
    uint8_t rcr;
    uint8_t hash_fill;
  } cases[] = {
      {"promiscuous", NETDEV_FLAG_PROMISC, false, 0x1c, 0xff},
      {"all-multicast", NETDEV_FLAG_ALLMULTI, false, 0x0c, 0xff},
      {"promiscuous wins over all-multicast", NETDEV_FLAG_PROMISC | NETDEV_FLAG_ALLMULTI, true, 0x1c, 0xff},
      {"nothing", 0, false, 0x04, 0x00},
      {"one address", 0, true, 0x0c, 0x00},
  };
  const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    host::dev_mc_clear(dev);
    if (k.one_address) host::dev_mc_add(dev, std::span<const uint8_t, 6>(group, 6));
    // Cleared after the address is added, because changing the list programs the filter as well
    // and would add to the writes counted below.
    chip.trace.clear();
    host::dev_set_rx_flags(dev, k.flags);
    auto w = writes();
    // One write closes the filter, one selects page 1, eight load the hash, one returns to page 0
    // and one sets the final mode.
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w.front(), W(0xc, 0x04)) << "broadcast only while the filter changes";
    EXPECT_EQ(w[1], W(0, 0x60));
    EXPECT_EQ(w[10], W(0, 0x20, 1));
    EXPECT_EQ(w.back(), W(0xc, k.rcr));
    std::array<uint8_t, 8> want;
    want.fill(k.hash_fill);
    if (k.one_address && !k.hash_fill) {
      unsigned idx = reference_index(group);
      // The upper three bits of the index choose the byte and the lower three the bit: index 32 is
      // bit 0 of byte 4.
      want[idx >> 3] |= static_cast<uint8_t>(1u << (idx & 7));
    }
    EXPECT_EQ(chip.mar(), want);
    // The driver's own copy of the hash has to agree with what the chip was given.
    EXPECT_EQ(std::memcmp(ei->mc_hash, want.data(), 8), 0);
  }
}

TEST_F(ne8390_init, hashed_address_is_received_and_its_neighbours_are_not) {
  open();
  // An address whose CRC has low byte 0x01: bit-reversed 0x80, index 32.
  uint8_t a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
  // Tries the last two bytes until the CRC fits. The condition tests the address set by the
  // previous round, so the last candidate is not tested by the loop itself, and the assertion
  // after it settles whether the search succeeded.
  for (unsigned n = 0; n < 65536 && (reference_crc(a) & 0xff) != 0x01; ++n) {
    a[4] = static_cast<uint8_t>(n >> 8);
    a[5] = static_cast<uint8_t>(n);
  }
  ASSERT_EQ(reference_crc(a) & 0xff, 0x01u);
  host::dev_mc_add(dev, std::span<const uint8_t, 6>(a, 6));
  EXPECT_EQ(ei->mc_hash[4], 0x01);
  EXPECT_EQ(chip.mar()[4], 0x01);
  EXPECT_EQ(hw::ns8390::hash_index(std::span<const uint8_t, 6>(a, 6)), 32u);

  bytes dest(a, a + 6), other = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x11};
  // The hash has just 64 slots, so an unrelated address may share one and be received too. This
  // makes sure the second address does not.
  ASSERT_NE(reference_index(other.data()), 32u);
  chip.receive(frame_to(dest, 80));
  chip.receive(frame_to(other, 80));
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].bytes, frame_to(dest, 80));
  EXPECT_EQ(dev->stats.multicast, 1u);
}

TEST_F(ne8390_init, open_sets_a_missing_watchdog_time_out) {
  // Zero and negative time-outs count as missing and become 50 ticks, while a positive one is
  // kept.
  for (auto [given, want] : {std::pair{0, 50}, std::pair{-5, 50}, std::pair{100, 100}}) {
    dev->watchdog_timeo = given;
    fn<int(netdev_record*)>("ei_open")(dev);
    EXPECT_EQ(dev->watchdog_timeo, want) << given;
  }
}

TEST_F(ne8390_init, close_stops_the_chip_and_the_queue) {
  open();
  EXPECT_FALSE(netdev_tx_is_stopped(dev));
  EXPECT_EQ(host::dev_close(dev), 0);
  EXPECT_FALSE(chip.started());
  EXPECT_EQ(chip.read(0), 0x21);
  EXPECT_EQ(chip.imr(), 0x00);
  EXPECT_TRUE(netdev_tx_is_stopped(dev));
  unsigned before = host::irq_state(irq).delivered;
  // A tally that reaches its top bit is an interrupt cause, and so is a received frame. On an open
  // device either would raise the line.
  chip.add_tally(0, 0x80);
  chip.receive(frame_to(station, 64));
  EXPECT_EQ(host::irq_state(irq).delivered, before) << "a closed chip raises nothing";
}

TEST_F(ne8390_init, statistics_read_the_tallies_only_while_running) {
  // Counted before the device is opened. The 3 must survive both the refused read and the opening,
  // since it is expected in the statistics further down.
  chip.add_tally(0, 3);
  auto get_stats = fn<netdev_counters*(netdev_record*)>("ei_get_stats");
  chip.trace.clear();
  EXPECT_EQ(get_stats(dev), &dev->stats);
  EXPECT_TRUE(chip.trace.empty()) << "a stopped device's chip is not touched";
  open();
  chip.add_tally(1, 5);
  chip.add_tally(2, 7);
  netdev_counters* s = get_stats(dev);
  EXPECT_EQ(s->rx_frame_errors, 3u);
  EXPECT_EQ(s->rx_crc_errors, 5u);
  EXPECT_EQ(s->rx_missed_errors, 7u);
  get_stats(dev);
  // The pointer refers to the device's own counters, so it shows the second call's result. Had the
  // tally kept its 5, the sum would now be 10.
  EXPECT_EQ(s->rx_crc_errors, 5u) << "tallies clear when read";
}

}  // namespace
}  // namespace tavik::test
