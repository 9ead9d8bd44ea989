// The whole road: the host loads 8390.ko, a board brings an interface up,
// frames go out and come in through the chip model, and the device survives
// a ring overrun and a transmit time-out.
#include <set>

#include "ne8390_support.h"
#include "tavik/param_files.h"

namespace tavik::test {
namespace {

using ne8390_flow = ne8390_test;

// Checks the loaded module's record: it has neither an init nor an exit entry, so loading amounts
// to publishing exports. The name comparison is between vectors, so it also fixes the order of the
// exports, which is plain byte order: capitals, then underscores, then lower case.
TEST_F(ne8390_flow, loading_publishes_the_exports_and_nothing_else) {
  auto* m = h->find("8390");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->record->init_entry, nullptr);
  EXPECT_EQ(m->record->exit_entry, nullptr);
  std::vector<std::string> names;
  for (auto& e : m->exports) names.push_back(e.name);
  std::vector<std::string> want = {"NS8390_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats",
                                   "ei_interrupt", "ei_netdev_ops", "ei_open", "ei_poll",
                                   "ei_set_multicast_list", "ei_start_xmit", "ei_tx_timeout"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(m->debug_sites.size(), 7u);
  EXPECT_EQ(std::string(dev->name), "eth0");
  EXPECT_EQ(dev->netdev_ops, fn<const netdev_callbacks>("ei_netdev_ops"));
  EXPECT_EQ(bytes(dev->dev_addr, dev->dev_addr + 6), station) << "the board read its PROM";
}

TEST_F(ne8390_flow, module_information_and_debug_sites) {
  auto* m = h->find("8390");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->info("name"), "8390");
  EXPECT_EQ(m->info("description"), "National Semiconductor 8390 core driver");
  EXPECT_EQ(m->info("parm"), "msg_enable:Debug message level (see tavik/netdevice.h for bitmap)");
  EXPECT_EQ(m->info("parmtype"), "msg_enable:int");
  auto param = host::read_param_file("8390", "msg_enable");
  EXPECT_EQ(param.text, "0\n") << "published, default 0";
  // The refusal is -EACCES, which is 13 on Linux.
  EXPECT_EQ(host::write_param_file("8390", "msg_enable", "3"), -13) << "read-only";
  // A multiset, because one function can own several debug sites: __ei_start_xmit must appear
  // three times, and a set would hide a missing one.
  std::multiset<std::string> functions;
  for (auto& site : m->debug_sites) {
    const debug_site_record* r = site.record;
    functions.insert(r->function);
    EXPECT_STREQ(r->modname, "8390");
    EXPECT_STREQ(r->filename, "drivers/net/ethernet/8390/lib8390");
    // The packed word is checked in two pieces: the six bits from 18 to 23 are all ones, and the
    // flags that switch a site on start at bit 24.
    EXPECT_EQ((r->line_class_flags >> 18) & 0x3f, 0x3fu);
    EXPECT_EQ(r->line_class_flags >> 24, 0u) << "off at load";
    EXPECT_FALSE(site.code.empty());
  }
  std::multiset<std::string> want = {"ei_rx_overrun",   "ei_receive",      "__ei_interrupt", "__ei_start_xmit",
                                     "__ei_start_xmit", "__ei_start_xmit", "__ei_tx_timeout"};
  EXPECT_EQ(functions, want);
}

TEST_F(ne8390_flow, interface_sends_receives_and_recovers) {
  open();
  EXPECT_TRUE(chip.started());
  EXPECT_FALSE(netdev_tx_is_stopped(dev));

  // Out: the frame leaves from the first transmit buffer.
  auto out = frame_to(broadcast, 200, 3);
  EXPECT_EQ(host::dev_xmit(dev, out), TRANSMIT_TAKEN);
  ASSERT_EQ(chip.sent.size(), 1u);
  EXPECT_EQ(chip.sent[0].bytes, out);
  chip.complete_transmit(0x01);
  EXPECT_EQ(dev->stats.tx_packets, 1u);

  // In: frames reach the host's receive queue through the interrupt.
  for (size_t size : {60u, 300u, 1514u}) chip.receive(frame_to(station, size, static_cast<uint8_t>(size)));
  ASSERT_EQ(received().size(), 3u);
  EXPECT_EQ(received()[2].bytes, frame_to(station, 1514, static_cast<uint8_t>(1514)));
  // The type 0x0800 is stored high byte first, so a little-endian host reads the field as 0x0008.
  EXPECT_EQ(received()[2].protocol, 0x0008) << "IPv4 in network order";

  // Overrun: fill the ring while the line is held off, then let it in.
  disable_irq_nosync(irq);
  int stored = 0;
  while (chip.receive(frame_to(station, 1000)) == hw::ns8390::rx_outcome::stored) ++stored;
  // Enabling the line delivers the held interrupt, and the overrun is handled before this call
  // returns.
  enable_irq(irq);
  EXPECT_EQ(dev->stats.rx_over_errors, 1u);
  // More than nine frames must be waiting, or the next check could not tell the walk's limit from
  // an empty ring. At four pages a frame the 52-page ring holds at most 13, so at most four are
  // left over, few enough for one further interrupt to read together with the new frame.
  ASSERT_GT(stored, 9);
  EXPECT_EQ(received().size(), 3u + 9) << "one walk drains nine frames";
  chip.receive(frame_to(station, 100, 0x42));
  EXPECT_EQ(received().size(), 3u + stored + 1) << "the next interrupt reads the rest";
  EXPECT_EQ(received().back().bytes, frame_to(station, 100, 0x42));

  // Time-out: a transmission never completes; the watchdog resets the card.
  host::dev_xmit(dev, frame_to(broadcast, 100));
  // The first frame is in flight and the second takes the other transmit buffer, which stops the
  // queue.
  host::dev_xmit(dev, frame_to(broadcast, 100));
  EXPECT_TRUE(netdev_tx_is_stopped(dev));
  // One second is 250 ticks of 4 ms, well past the watchdog's limit. The clock is virtual, so
  // nothing really waits.
  host::advance_virtual_ns(1'000'000'000ull);
  EXPECT_TRUE(host::tx_watchdog_tick(dev));
  EXPECT_EQ(board.resets(), 1u);
  EXPECT_FALSE(netdev_tx_is_stopped(dev));
  EXPECT_EQ(host::dev_xmit(dev, frame_to(broadcast, 80)), TRANSMIT_TAKEN);
  chip.complete_transmit(0x01);
  chip.receive(frame_to(station, 64, 9));
  EXPECT_EQ(received().back().bytes, frame_to(station, 64, 9));

  EXPECT_EQ(host::dev_close(dev), 0);
  EXPECT_FALSE(chip.started());
  EXPECT_EQ(host::skb_stats().live(), 0u);
}

}  // namespace
}  // namespace tavik::test

namespace tavik::test {
namespace {

// The same road on a 16-bit card, in both byte orders.
struct ne8390_word_card : ne8390_test, ::testing::WithParamInterface<bool> {
  boards::sim_ne_board::options board_options() override {
    boards::sim_ne_board::options o;
    o.word_wide = true;
    o.big_endian = GetParam();
    return o;
  }
};

TEST_P(ne8390_word_card, odd_sized_frames_cross_intact) {
  open();
  EXPECT_EQ(chip.dcr(), GetParam() ? 0x4b : 0x49);
  // A 16-bit card moves two bytes at a time, so an odd size leaves a last byte without a partner.
  // A wrong order or a lost tail would show in the comparison with the original bytes.
  for (size_t size : {61u, 99u, 1513u}) {
    auto f = frame_to(station, size, static_cast<uint8_t>(size));
    chip.receive(f);
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(received().back().bytes, f) << size;
    // The fill differs from the received frame's, so stale card memory cannot pass for the
    // transmitted data.
    auto out = frame_to(broadcast, size, static_cast<uint8_t>(size + 1));
    ASSERT_EQ(host::dev_xmit(dev, out), TRANSMIT_TAKEN);
    EXPECT_EQ(chip.sent.back().bytes, out) << size;
    // Frees the transmitter for the next round; otherwise the next frame would wait in a buffer
    // and chip.sent would still end with this one.
    chip.complete_transmit();
  }
  EXPECT_EQ(dev->stats.rx_errors + dev->stats.tx_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(byte_order, ne8390_word_card, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "big_endian" : "little_endian"; });

}  // namespace
}  // namespace tavik::test
