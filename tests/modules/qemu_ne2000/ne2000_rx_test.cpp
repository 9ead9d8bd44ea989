// Reception against QEMU's NE2000: frames of every size around the receive
// ring and across its wrap, a walk that stops after nine frames, a full
// ring, frames too short for the wire, and a 16-bit card in both byte orders.
#include "ne2000_support.h"

namespace tavik::test {
namespace {

struct ring_record {
  std::vector<outcome> outcomes;
  std::vector<std::pair<int, int>> pointers;  // BNRY and CURR after each frame
  std::vector<bytes> received;
  std::string counters;
};

TEST(ne2000_rx, frames_arrive_intact_around_the_ring_and_across_its_wrap) {
  // Around page boundaries (a frame of 248 bytes and its header fill one
  // page exactly; from 249 bytes on, its check sequence's room takes a
  // second), and the largest frame: 28 pages a round, so the ring of 52
  // pages wraps three times.
  const size_t sizes[] = {60, 248, 249, 250, 251, 252, 253, 504, 505, 1000, 1514, 61};
  std::vector<bytes> sent;
  auto [model, qemu] = on_both([&](chip_run& r) {
    ring_record k;
    sent.clear();
    r.open();
    uint8_t seed = 0;
    for (int round = 0; round < 6; ++round)
      for (size_t size : sizes) {
        bytes f = frame_to(seed % 5 ? station : broadcast, size, seed);
        ++seed;
        sent.push_back(f);
        k.outcomes.push_back(r.card.receive(f));
        k.pointers.emplace_back(r.card.bnry(), r.card.curr());
      }
    k.received = r.received();
    k.counters = counters(r.stats());
    return k;
  });
  EXPECT_EQ(qemu.outcomes, std::vector<outcome>(sent.size(), outcome::stored));
  EXPECT_EQ(qemu.received, sent);
  EXPECT_EQ(qemu.outcomes, model.outcomes);
  EXPECT_EQ(qemu.pointers, model.pointers) << "both chips space the frames alike";
  EXPECT_EQ(qemu.received, model.received);
  EXPECT_EQ(qemu.counters, model.counters);
  int wraps = 0;
  for (size_t i = 1; i < qemu.pointers.size(); ++i) wraps += qemu.pointers[i].second < qemu.pointers[i - 1].second;
  EXPECT_GE(wraps, 3);
}

TEST(ne2000_rx, one_walk_reads_nine_frames_and_the_next_interrupt_the_rest) {
  struct record {
    size_t first_walk = 0, all = 0;
    std::vector<bytes> received;
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    r.open();
    r.hold_line();
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(r.card.receive(frame_to(station, 100, i)), outcome::stored);
    r.release_line();
    k.first_walk = host::received_frames().size();
    r.card.receive(frame_to(station, 100, 10));
    k.all = host::received_frames().size();
    k.received = r.received();
    return k;
  });
  EXPECT_EQ(qemu.first_walk, 9u);
  EXPECT_EQ(qemu.all, 11u);
  EXPECT_EQ(qemu.first_walk, model.first_walk);
  EXPECT_EQ(qemu.all, model.all);
  EXPECT_EQ(qemu.received, model.received);
}

TEST(ne2000_rx, a_full_ring_overruns_on_the_chip_and_drops_silently_on_qemu) {
  struct record {
    unsigned fitted = 0;
    outcome next = outcome::stored;
    size_t read_at_release = 0;
    std::vector<bytes> received;
    netdev_counters stats{};
  };
  std::vector<bytes> fitted;
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    fitted.clear();
    r.open();
    r.hold_line();
    for (uint8_t seed = 0; k.fitted < 100; ++seed) {
      bytes f = frame_to(station, 1000, seed);
      k.next = r.card.receive(f);
      if (k.next != outcome::stored) break;
      fitted.push_back(f);
      ++k.fitted;
    }
    r.release_line();
    k.read_at_release = host::received_frames().size();
    r.card.receive(frame_to(station, 64, 0x42));
    k.received = r.received();
    k.stats = r.stats();
    return k;
  });
  // Twelve frames of four pages fill the 52-page ring up to the page before
  // BNRY; the thirteenth finds no room.
  EXPECT_EQ(qemu.fitted, 12u);
  EXPECT_EQ(qemu.fitted, model.fitted);
  fitted.push_back(frame_to(station, 64, 0x42));
  EXPECT_EQ(qemu.received, fitted);
  EXPECT_EQ(qemu.received, model.received);
  EXPECT_EQ(qemu.stats.rx_packets, 13u);
  EXPECT_EQ(qemu.stats.rx_packets, model.stats.rx_packets);
  // The chip raises the ring-overwrite cause and counts the frame in its
  // missed-frame tally; the core then stops it, drains the ring in loopback
  // and restarts it. QEMU's card drops the frame without a word: no cause,
  // no tally, so the core never runs its recovery, and its interrupt reads
  // the ring as for any other frame.
  EXPECT_EQ(model.next, outcome::overrun);
  EXPECT_EQ(model.stats.rx_over_errors, 1u);
  EXPECT_EQ(model.stats.rx_missed_errors, 1u);
  EXPECT_EQ(qemu.next, outcome::dropped);
  EXPECT_EQ(qemu.stats.rx_over_errors, 0u);
  EXPECT_EQ(qemu.stats.rx_missed_errors, 0u);
  EXPECT_EQ(model.read_at_release, 9u);
  EXPECT_EQ(qemu.read_at_release, 9u);
}

TEST(ne2000_rx, frames_shorter_than_the_wire_allows) {
  struct record {
    std::vector<outcome> outcomes;
    std::vector<bytes> received;
    std::string counters;
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    r.open();
    for (size_t size : {14, 42, 59, 60}) k.outcomes.push_back(r.card.receive(frame_to(station, size, 7)));
    k.received = r.received();
    k.counters = counters(r.stats());
    return k;
  });
  // Short of 64 bytes on the wire (60 here, without the check sequence) a
  // frame is a runt, which the chip discards while RCR does not accept
  // runts. QEMU's card pads it with zeros to 60 bytes and stores it.
  EXPECT_EQ(model.outcomes, (std::vector<outcome>{outcome::runt, outcome::runt, outcome::runt, outcome::stored}));
  EXPECT_EQ(model.received, std::vector<bytes>{frame_to(station, 60, 7)});
  EXPECT_EQ(qemu.outcomes, std::vector<outcome>(4, outcome::stored));
  std::vector<bytes> padded;
  for (size_t size : {14, 42, 59, 60}) {
    padded.push_back(frame_to(station, size, 7));
    padded.back().resize(60, 0);
  }
  EXPECT_EQ(qemu.received, padded);
  EXPECT_EQ(qemu.counters, "rx_packets 4\nrx_bytes 240\n");
}

TEST(ne2000_rx, a_16_bit_card_moves_frames_a_word_at_a_time) {
  struct {
    const char* order;
    bool big_endian;
  } cases[] = {{"little-endian", false}, {"big-endian", true}};
  const size_t sizes[] = {61, 99, 1513};
  for (auto& c : cases) {
    SCOPED_TRACE(c.order);
    run_options options;
    options.board.word_wide = true;
    options.board.big_endian = c.big_endian;
    struct record {
      bytes station_read;
      std::vector<bytes> wire, received;
      std::string counters;
    };
    auto [model, qemu] = on_both(
        [&](chip_run& r) {
          record k;
          k.station_read.assign(r.dev->dev_addr, r.dev->dev_addr + 6);
          r.open();
          for (size_t size : sizes) {
            r.card.receive(frame_to(station, size, static_cast<uint8_t>(size)));
            host::dev_xmit(r.dev, frame_to(broadcast, size, static_cast<uint8_t>(size + 1)));
            for (auto& f : r.card.transmitted(1)) k.wire.push_back(f);
            r.card.complete_transmit();
          }
          k.received = r.received();
          k.counters = counters(r.stats());
          return k;
        },
        options);
    std::vector<bytes> in, out, swapped_out;
    for (size_t size : sizes) {
      in.push_back(frame_to(station, size, static_cast<uint8_t>(size)));
      out.push_back(frame_to(broadcast, size, static_cast<uint8_t>(size + 1)));
      // What a card that keeps the first byte in the low half of each word
      // makes of a board that sends it in the high half.
      bytes s = out.back();
      s.resize((s.size() + 1) & ~size_t{1});
      for (size_t i = 0; i < s.size(); i += 2) std::swap(s[i], s[i + 1]);
      s.resize(out.back().size());
      swapped_out.push_back(s);
    }
    EXPECT_EQ(model.station_read, station);
    EXPECT_EQ(qemu.station_read, station) << "the address PROM doubles each byte, so either order reads it";
    EXPECT_EQ(model.received, in);
    EXPECT_EQ(model.wire, out);
    if (!c.big_endian) {
      EXPECT_EQ(qemu.received, in);
      EXPECT_EQ(qemu.wire, out);
      EXPECT_EQ(qemu.counters, model.counters);
      continue;
    }
    // DCR's byte-order bit puts the first byte of memory in the high half of
    // each word, as our model does; QEMU's card ignores the bit. A big-endian
    // board on it sends every frame with its byte pairs swapped and reads
    // every receive header swapped, so the core drops what arrives.
    EXPECT_EQ(qemu.wire, swapped_out);
    EXPECT_TRUE(qemu.received.empty());
    EXPECT_EQ(qemu.counters.find("rx_packets"), std::string::npos) << qemu.counters;
    EXPECT_NE(qemu.counters.find("rx_errors"), std::string::npos) << qemu.counters;
  }
}

}  // namespace
}  // namespace tavik::test
