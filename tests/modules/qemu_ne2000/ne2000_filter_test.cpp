// Start-up and the receive filter against QEMU's NE2000: the station address
// read from the card and set again, the multicast hash the core computes
// against the chip's own, and the promiscuous and all-multicast modes.
#include <array>

#include "hw/ns8390.h"
#include "ne2000_support.h"

namespace tavik::test {
namespace {

struct start_record {
  bytes read_address;  // what the board read from the card's address PROM
  bool started_at_open = false, started_at_close = true, stored_after_close = true;
  uint8_t curr = 0, bnry = 0;
  std::vector<bool> stored;  // frames to: station, stranger; new address, old address
  std::vector<bytes> received;
  int mismaps = 0;  // address read-back complaints
};

TEST(ne2000_start, station_address_is_read_from_the_card_and_set_again) {
  const bytes renamed = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  run_options options;
  options.load_args = {"msg_enable=2"};  // the address read-back check after every write
  auto [model, qemu] = on_both(
      [&](chip_run& r) {
        start_record k;
        k.read_address.assign(r.dev->dev_addr, r.dev->dev_addr + 6);
        r.open();
        k.started_at_open = r.card.started();
        k.curr = r.card.curr();
        k.bnry = r.card.bnry();
        k.stored.push_back(stored(r.card.receive(frame_to(station, 100, 1))));
        k.stored.push_back(stored(r.card.receive(frame_to(stranger, 100, 2))));
        // The host sets a new address while the device is down; opening
        // writes it to the chip.
        host::dev_close(r.dev);
        sockaddr a{};
        std::copy(renamed.begin(), renamed.end(), a.sa_data);
        EXPECT_EQ(r.dev->netdev_ops->on_set_hw_address(r.dev, &a), 0);
        r.open();
        k.stored.push_back(stored(r.card.receive(frame_to(renamed, 200, 3))));
        k.stored.push_back(stored(r.card.receive(frame_to(station, 200, 4))));
        k.received = r.received();
        host::dev_close(r.dev);
        k.started_at_close = r.card.started();
        k.stored_after_close = stored(r.card.receive(frame_to(station, 100, 5)));
        for (auto& line : host::kernel_log()) k.mismaps += line.text.find("mismap") != std::string::npos;
        return k;
      },
      options);
  EXPECT_EQ(model.read_address, station);
  EXPECT_EQ(qemu.read_address, station) << "QEMU's card was given the same address";
  EXPECT_TRUE(qemu.started_at_open);
  EXPECT_FALSE(qemu.started_at_close);
  EXPECT_FALSE(qemu.stored_after_close) << "a closed device's card takes nothing from the wire";
  EXPECT_FALSE(model.stored_after_close);
  EXPECT_EQ(qemu.curr, 0x4c) << "the ring's first page";
  EXPECT_EQ(qemu.bnry, 0x7f) << "the ring's last page";
  EXPECT_EQ(qemu.mismaps, 0) << "the new address reads back from PAR0-5 as written";
  EXPECT_EQ(qemu.started_at_open, model.started_at_open);
  EXPECT_EQ(qemu.curr, model.curr);
  EXPECT_EQ(qemu.bnry, model.bnry);
  EXPECT_EQ(qemu.mismaps, model.mismaps);
  // The chip matches a unicast destination against PAR0-5, so the new
  // address takes over, as in our model. QEMU's card keeps matching the
  // address it was built with, whatever PAR0-5 hold: there the old address
  // still receives and the new one does not.
  EXPECT_EQ(model.stored, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(model.received, (std::vector<bytes>{frame_to(station, 100, 1), frame_to(renamed, 200, 3)}));
  EXPECT_EQ(qemu.stored, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(qemu.received, (std::vector<bytes>{frame_to(station, 100, 1), frame_to(station, 200, 4)}));
}

// A multicast address that is not in `list` but whose hash bit the list's
// addresses set, and one whose bit stays clear: the filter is a hash.
bytes multicast_hashed_like(const std::vector<bytes>& list, bool hit) {
  std::array<bool, 64> set{};
  for (auto& a : list) set[hw::ns8390::hash_index(std::span<const uint8_t, 6>(a.data(), 6))] = true;
  for (unsigned n = 1;; ++n) {
    bytes a = {0x01, 0x00, 0x5e, 0x40, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (set[hw::ns8390::hash_index(std::span<const uint8_t, 6>(a.data(), 6))] == hit) return a;
  }
}

struct filter_record {
  std::array<uint8_t, 8> mar{};
  std::vector<bool> stored;
  std::vector<bytes> received;
  std::string counters;
};

TEST(ne2000_filter, multicast_hash_of_the_core_matches_the_chip) {
  const std::vector<bytes> list = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                                   {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
                                   {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
  struct {
    const char* what;
    bytes dest;
    bool stored;
  } cases[] = {
      {"listed", list[0], true},
      {"listed", list[1], true},
      {"listed", list[2], true},
      {"not listed, hash bit clear", multicast_hashed_like(list, false), false},
      {"not listed, hash bit set by a listed one", multicast_hashed_like(list, true), true},
      {"broadcast", broadcast, true},
      {"another station", stranger, false},
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    filter_record k;
    r.open();
    for (auto& a : list) host::dev_mc_add(r.dev, std::span<const uint8_t, 6>(a.data(), 6));
    k.mar = r.card.mar();
    uint8_t seed = 0;
    for (auto& c : cases) k.stored.push_back(stored(r.card.receive(frame_to(c.dest, 120, ++seed))));
    k.received = r.received();
    k.counters = counters(r.stats());
    return k;
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(qemu.stored.at(i), cases[i].stored);
    EXPECT_EQ(model.stored.at(i), cases[i].stored);
  }
  EXPECT_NE(qemu.mar, (std::array<uint8_t, 8>{})) << "the core loaded a filter";
  EXPECT_EQ(qemu.mar, model.mar);
  EXPECT_EQ(qemu.received, model.received);
  EXPECT_EQ(qemu.counters, model.counters);
}

TEST(ne2000_filter, promiscuous_and_all_multicast_open_the_filter) {
  const bytes group = {0x01, 0x00, 0x5e, 0x12, 0x34, 0x56};
  const std::vector<bytes> dests = {station, broadcast, group, stranger};
  struct {
    const char* mode;
    unsigned flags;
    std::vector<bool> stored;  // for dests, in order
  } cases[] = {
      {"plain", 0, {true, true, false, false}},
      {"all-multicast", NETDEV_FLAG_ALLMULTI, {true, true, true, false}},
      {"promiscuous", NETDEV_FLAG_PROMISC, {true, true, true, true}},
      {"plain again", 0, {true, true, false, false}},
  };
  struct record {
    std::vector<std::vector<bool>> stored;
    std::vector<std::array<uint8_t, 8>> mar;
    std::vector<bytes> received;
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    r.open();
    uint8_t seed = 0;
    for (auto& c : cases) {
      host::dev_set_rx_flags(r.dev, c.flags);
      k.mar.push_back(r.card.mar());
      k.stored.emplace_back();
      for (auto& d : dests) k.stored.back().push_back(stored(r.card.receive(frame_to(d, 80, ++seed))));
    }
    k.received = r.received();
    return k;
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    EXPECT_EQ(qemu.stored.at(i), cases[i].stored);
    EXPECT_EQ(qemu.stored.at(i), model.stored.at(i));
    EXPECT_EQ(qemu.mar.at(i), model.mar.at(i));
  }
  EXPECT_EQ(qemu.mar.at(2), (std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(qemu.received, model.received);
}

}  // namespace
}  // namespace tavik::test
