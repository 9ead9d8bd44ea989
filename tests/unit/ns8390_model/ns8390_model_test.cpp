/*
 * Checks a software model of the NS8390 network chip by driving it as a driver would, through
 * register reads and writes, and then looking at its packet memory, status bits and interrupt
 * line. The fixture leaves the chip started on register page 0 with an empty ring, and its tests
 * change what they need from there. The command register at 0 selects the page, so the same
 * register number means different things before and after a write to it. Frames enter through
 * receive(), and a transmission stays pending until the test calls complete_transmit() or stops
 * the chip.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "hw/ns8390.h"

namespace {

using tavik::hw::ns8390;
using bytes = std::vector<uint8_t>;

// Ring pages are 256 bytes long and ring_end is exclusive: 0x46 up to 0x5f gives 26 pages.
constexpr uint8_t ring_first = 0x46, ring_end = 0x60;
const bytes station = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The destination overwrites the start of a rising byte pattern, so size must be at least
// dest.size(). The pattern wraps at 256: with fill 3, byte 252 is 255 and byte 253 is 0.
bytes frame_to(const bytes &dest, size_t size, uint8_t fill = 0) {
  bytes f(size);
  std::iota(f.begin(), f.end(), fill);
  std::copy(dest.begin(), dest.end(), f.begin());
  return f;
}

// The chip set up the way a driver brings it up: ring, station address, started.
struct ns8390_model : ::testing::Test {
  ns8390 c;
  void SetUp() override {
    c.write(0, 0x21);
    c.write(0x1, ring_first);
    c.write(0x2, ring_end);
    // BNRY goes on the page just behind CURR, 0x5f behind 0x46 in ring order, which leaves the
    // ring free for the writer.
    c.write(0x3, ring_end - 1);
    c.write(0x7, 0xff);
    // Page 1, still stopped: registers 1 to 6 now take the station address and 7 takes CURR. On
    // page 0 the same numbers would reach the ring limits and ISR instead.
    c.write(0, 0x61);
    for (int i = 0; i < 6; ++i) c.write(1 + i, station[i]);
    c.write(0x7, ring_first);
    // Starts the chip and goes back to page 0, which the next two writes need to reach the
    // transmit and receive configuration.
    c.write(0, 0x22);
    c.write(0xd, 0x00);
    c.write(0xc, 0x04);
    c.trace.clear();
  }
  // The caller must already be on page 0. The command goes last because it starts the transfer
  // with the address and count written before it; its 0x02 keeps the chip started.
  void remote(uint8_t mode, uint16_t addr, uint16_t count) {
    c.write(0x8, addr & 0xff);
    c.write(0x9, addr >> 8);
    c.write(0xa, count & 0xff);
    c.write(0xb, count >> 8);
    c.write(0, static_cast<uint8_t>(0x02 | mode));
  }
  uint16_t header_count(uint8_t page) { return c.memory[page * 256 + 2] | c.memory[page * 256 + 3] << 8; }
};

TEST_F(ns8390_model, remote_dma_round_trip_signals_completion_and_wraps_at_pstop) {
  bytes data(300);
  std::iota(data.begin(), data.end(), 1);
  uint16_t at = (ring_end - 1) * 256 + 100;  // runs past PSTOP into PSTART
  remote(ns8390::cr_remote_write, at, 300);
  for (uint8_t b : data) c.write(ns8390::data_port, b);
  EXPECT_EQ(c.isr() & 0x40, 0x40);
  EXPECT_EQ(c.memory[at], 1);
  // Offset 100 leaves 156 bytes in page 0x5f, so data[156] is the first byte to land at PSTART.
  EXPECT_EQ(c.memory[ring_first * 256], data[156]);
  // Clears the completion bit left by the write, so that the later check can pass only if the read
  // sets it again.
  c.write(0x7, 0x40);
  remote(ns8390::cr_remote_read, at, 300);
  bytes back;
  for (int i = 0; i < 300; ++i) back.push_back(c.read(ns8390::data_port));
  EXPECT_EQ(back, data);
  EXPECT_EQ(c.isr() & 0x40, 0x40);
  EXPECT_EQ(c.read(ns8390::data_port), 0xff) << "a finished transfer moves no more data";
}

TEST_F(ns8390_model, word_wide_data_port_honours_byte_order) {
  c.memory[0x4000] = 0x12;
  c.memory[0x4001] = 0x34;
  // The two values differ in bit 1 alone, the byte order: 0x49 puts the byte at the lower address
  // in the low half, 0x4b in the high half.
  for (auto [dcr, want] : {std::pair{0x49, 0x3412}, std::pair{0x4b, 0x1234}}) {
    c.write(0xe, static_cast<uint8_t>(dcr));
    remote(ns8390::cr_remote_read, 0x4000, 2);
    EXPECT_EQ(c.read_data16(), want) << std::hex << dcr;
  }
}

TEST_F(ns8390_model, stores_frames_with_header_and_next_page_and_wraps_the_ring) {
  // A frame takes 8 bytes more than its size, 4 of header and 4 of CRC, rounded up to pages: 248 +
  // 8 = 256 fits one page, 249 needs two. Sizes 251 and 252 would fit one page if the CRC were
  // left out of the sum.
  struct {
    size_t size;
    uint8_t next_pages;
  } cases[] = {{60, 1}, {248, 1}, {249, 2}, {251, 2}, {252, 2}, {504, 2}, {505, 3}, {1514, 6}};
  for (auto k : cases) {
    SCOPED_TRACE(k.size);
    uint8_t start = c.curr();
    // Keeps BNRY one page behind the write page, so that no case runs into an overrun.
    c.write(0x3, static_cast<uint8_t>(start == ring_first ? ring_end - 1 : start - 1));
    auto f = frame_to(station, k.size, 7);
    ASSERT_EQ(c.receive(f), ns8390::rx_outcome::stored);
    uint8_t want = static_cast<uint8_t>(start + k.next_pages);
    if (want >= ring_end) want = static_cast<uint8_t>(want - (ring_end - ring_first));
    EXPECT_EQ(c.memory[start * 256], 0x01);
    EXPECT_EQ(c.memory[start * 256 + 1], want);
    EXPECT_EQ(header_count(start), k.size + 4);
    EXPECT_EQ(c.curr(), want);
    EXPECT_EQ(c.isr() & 0x01, 0x01);
    c.write(0x7, 0x01);
  }
}

TEST_F(ns8390_model, frame_stored_across_pstop_continues_at_pstart) {
  c.write(0, 0x61);
  c.write(0x7, ring_end - 1);
  c.write(0, 0x22);
  c.write(0x3, ring_end - 2);
  auto f = frame_to(station, 400, 3);
  ASSERT_EQ(c.receive(f), ns8390::rx_outcome::stored);
  EXPECT_EQ(c.curr(), ring_first + 1);
  EXPECT_EQ(c.memory[(ring_end - 1) * 256 + 4], f[0]);
  // The header and f[0] to f[251] fill page 0x5f. The rest starts at PSTART with no second header,
  // so f[399] lies at offset 399 - 252 = 147.
  EXPECT_EQ(c.memory[ring_first * 256 + 0], f[252]);
  EXPECT_EQ(c.memory[ring_first * 256 + 147], f[399]);
}

TEST_F(ns8390_model, address_filter) {
  bytes group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  unsigned gi = ns8390::hash_index(std::span<const uint8_t, 6>(group.data(), 6));
  bytes broadcast(6, 0xff), other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
  struct {
    const char *name;
    uint8_t rcr;
    bool hash_bit;
    const bytes &dest;
    bool stored;
    // Cases without a size get 64. The runts use 59, which with 4 CRC bytes makes 63, one below
    // the minimum of 64.
    size_t size = 64;
  } cases[] = {
      {"own address", 0x04, false, station, true},
      {"other unicast", 0x0c, true, other, false},
      {"other unicast, promiscuous", 0x10, false, other, true},
      {"broadcast", 0x04, false, broadcast, true},
      {"broadcast not accepted", 0x00, false, broadcast, false},
      {"multicast in hash", 0x08, true, group, true},
      {"multicast not in hash", 0x08, false, group, false},
      {"multicast in hash, not enabled", 0x04, true, group, false},
      {"runt: 63 bytes on the wire", 0x04, false, station, false, 59},
      {"runt, runts accepted", 0x06, false, station, true, 59},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    c.write(0xc, k.rcr);
    c.write(0, 0x62);
    for (int i = 0; i < 8; ++i) c.write(8 + i, 0);
    // The six-bit index picks one of eight filter registers with its upper three bits and a bit in
    // it with the lower three: index 29 would be bit 5 of register 11.
    if (k.hash_bit) c.write(static_cast<uint16_t>(8 + (gi >> 3)), static_cast<uint8_t>(1u << (gi & 7)));
    c.write(0, 0x22);
    uint8_t before = c.curr();
    auto out = c.receive(frame_to(k.dest, k.size));
    EXPECT_EQ(out == ns8390::rx_outcome::stored, k.stored);
    // Bit 0x20 of the stored status marks a group destination, told by the lowest bit of the first
    // address byte. Broadcast counts as one too.
    if (k.stored) { EXPECT_EQ(c.memory[before * 256] & 0x20, (k.dest[0] & 1) ? 0x20 : 0); }
    c.write(0x3, static_cast<uint8_t>(c.curr() == ring_first ? ring_end - 1 : c.curr() - 1));
  }
}

TEST(ns8390_hash, agrees_with_the_reflected_crc_read_backwards) {
  // An independent route to the same index: the reflected CRC-32 over the
  // address, its low six bits read in reverse order.
  auto reflected = [](const uint8_t *p) {
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; ++i) {
      crc ^= p[i];
      for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    unsigned idx = 0;
    // Bit 0 of the CRC becomes bit 5 of the index, so low bits 000001 give 32.
    for (int b = 0; b < 6; ++b) idx |= ((crc >> b) & 1) << (5 - b);
    return idx;
  };
  for (uint8_t seed : {0x01, 0x33, 0x5e, 0xab, 0xff}) {
    uint8_t a[6] = {0x01, seed, 0x5e, static_cast<uint8_t>(seed * 7), 0x00, static_cast<uint8_t>(seed ^ 0x5a)};
    EXPECT_EQ(ns8390::hash_index(std::span<const uint8_t, 6>(a, 6)), reflected(a));
  }
}

TEST_F(ns8390_model, receiver_states_that_store_nothing) {
  c.write(0xc, 0x20);
  EXPECT_EQ(c.receive(frame_to(station, 64)), ns8390::rx_outcome::monitored);
  EXPECT_EQ(c.tally(2), 1) << "monitor mode counts the frame as missed";
  c.write(0xc, 0x04);
  c.write(0xd, 0x02);
  EXPECT_EQ(c.receive(frame_to(station, 64)), ns8390::rx_outcome::loopback);
  c.write(0xd, 0x00);
  c.write(0, 0x21);
  EXPECT_EQ(c.receive(frame_to(station, 64)), ns8390::rx_outcome::stopped);
  // None of the three refused frames may move the write page.
  EXPECT_EQ(c.curr(), ring_first);
}

TEST_F(ns8390_model, overrun_when_the_write_page_would_reach_bnry) {
  // The 300-byte frame needs 308 bytes, thus pages 0x46 and 0x47, and leaves CURR equal to BNRY at
  // 0x48. The next frame is refused and counted as missed.
  c.write(0x3, ring_first + 2);
  EXPECT_EQ(c.receive(frame_to(station, 300)), ns8390::rx_outcome::stored);  // pages 46,47
  EXPECT_EQ(c.receive(frame_to(station, 64)), ns8390::rx_outcome::overrun);  // would write 48
  EXPECT_EQ(c.isr() & 0x10, 0x10);
  EXPECT_EQ(c.curr(), ring_first + 2);
  EXPECT_EQ(c.tally(2), 1);
}

TEST_F(ns8390_model, a_boundary_outside_the_ring_never_stops_the_writer) {
  // This is why the driver must never leave BNRY one below PSTART.
  c.write(0x3, ring_first - 1);
  int stored = 0;
  // Each frame takes three pages, so 40 frames write 120 pages into a ring of 26. The write page
  // never equals 0x45, and older frames are overwritten without an overrun.
  for (int i = 0; i < 40; ++i) stored += c.receive(frame_to(station, 600)) == ns8390::rx_outcome::stored;
  EXPECT_EQ(stored, 40);
  EXPECT_EQ(c.isr() & 0x10, 0);
}

TEST_F(ns8390_model, transmits_from_tpsr_and_reports_completion_by_status) {
  for (int i = 0; i < 100; ++i) c.memory[0x4000 + i] = static_cast<uint8_t>(i);
  struct {
    // The ISR value is compared under mask 0x0a, so a case also fails if both the success bit 0x02
    // and the error bit 0x08 are set.
    uint8_t tsr, isr;
  } cases[] = {{0x01, 0x02}, {0x11, 0x02}, {0x08, 0x08}, {0x20, 0x08}, {0x10, 0x02}};
  for (auto k : cases) {
    SCOPED_TRACE(k.tsr);
    c.write(0x4, 0x40);
    c.write(0x5, 100);
    c.write(0x6, 0);
    c.write(0, 0x26);
    EXPECT_TRUE(c.transmitting());
    // The transmit bit of the command register reads back as set until the transmission completes.
    EXPECT_EQ(c.read(0) & 0x04, 0x04);
    c.complete_transmit(k.tsr);
    EXPECT_EQ(c.read(0) & 0x04, 0);
    EXPECT_EQ(c.read(0x4), k.tsr);
    EXPECT_EQ(c.isr() & 0x0a, k.isr);
    c.write(0x7, 0xff);
  }
  ASSERT_EQ(c.sent.size(), 5u);
  EXPECT_EQ(c.sent[0].bytes.size(), 100u);
  EXPECT_EQ(c.sent[0].bytes[99], 99);
  EXPECT_FALSE(c.sent[0].loopback);
}

TEST_F(ns8390_model, starting_a_transmission_clears_the_last_status) {
  c.write(0x5, 60);
  c.write(0, 0x26);
  c.complete_transmit(0x08);
  EXPECT_EQ(c.read(0x4), 0x08);
  // The byte count from the first transmission still stands; the command alone starts another.
  c.write(0, 0x26);
  EXPECT_EQ(c.read(0x4), 0x00);
  c.complete_transmit(0x05);
  EXPECT_EQ(c.read(0x4), 0x05);
}

TEST_F(ns8390_model, stopping_drops_the_transmission_without_completion) {
  c.write(0x5, 60);
  c.write(0, 0x26);
  c.write(0, 0x21);
  EXPECT_FALSE(c.transmitting());
  // A completion that arrives after the stop must leave both transmit bits in ISR clear.
  c.complete_transmit();
  EXPECT_EQ(c.isr() & 0x0a, 0);
  EXPECT_EQ(c.isr() & 0x80, 0x80) << "a stopped chip shows its reset state";
  c.write(0x7, 0x80);
  EXPECT_EQ(c.isr() & 0x80, 0x80) << "the reset state is not cleared by writing ISR";
  c.write(0, 0x22);
  EXPECT_EQ(c.isr() & 0x80, 0);
}

TEST_F(ns8390_model, tallies_clear_on_read_and_interrupt_at_their_top_bit) {
  c.write(0xf, 0x3f);
  int edges = 0;
  c.on_interrupt = [&] { ++edges; };
  // 0x7f stays one below the top bit, so the line is quiet; one more makes 0x80 and raises it.
  c.add_tally(0, 0x7f);
  EXPECT_EQ(edges, 0);
  c.add_tally(0, 1);
  EXPECT_EQ(edges, 1);
  EXPECT_EQ(c.isr() & 0x20, 0x20);
  c.add_tally(1, 300);
  EXPECT_EQ(c.read(0xd), 0x80);
  EXPECT_EQ(c.read(0xe), 0xff) << "counters saturate";
  EXPECT_EQ(c.read(0xd), 0);
  EXPECT_EQ(c.read(0xe), 0);
}

TEST_F(ns8390_model, isr_clears_by_writing_ones_and_the_line_follows_the_mask) {
  int edges = 0;
  c.on_interrupt = [&] { ++edges; };
  c.receive(frame_to(station, 64));
  EXPECT_FALSE(c.interrupt_line());
  c.write(0xf, 0x3f);  // unmasking a pending cause raises the line
  EXPECT_EQ(edges, 1);
  c.receive(frame_to(station, 64));
  EXPECT_EQ(edges, 1) << "the line was already high: no new edge";
  // Writing a one for another cause must leave the receive bit pending.
  c.write(0x7, 0x02);
  EXPECT_EQ(c.isr() & 0x01, 0x01);
  c.write(0x7, 0x01);
  EXPECT_FALSE(c.interrupt_line());
  c.write(0, 0xa2);
  EXPECT_EQ(c.read(0xf), 0x3f) << "page 2 shows the mask";
}

TEST_F(ns8390_model, header_and_status_faults_apply_to_one_frame) {
  c.faults.bogus_next_page = 0x99;
  c.faults.bad_count = 1523;
  c.receive(frame_to(station, 64));
  EXPECT_EQ(c.memory[ring_first * 256 + 1], 0x99);
  EXPECT_EQ(header_count(ring_first), 1523);
  // The faults change only what the header says: CURR still moves on by the one page the frame
  // took.
  EXPECT_EQ(c.curr(), ring_first + 1);
  c.faults.fifo_error = true;
  c.receive(frame_to(station, 64));
  EXPECT_EQ(c.memory[(ring_first + 1) * 256], 0x08);
  EXPECT_EQ(c.isr() & 0x04, 0x04);
  // This frame has a normal header again, and it lies one page further on because the faulty one
  // kept its page.
  c.receive(frame_to(station, 64));
  EXPECT_EQ(c.memory[(ring_first + 2) * 256], 0x01);
  EXPECT_EQ(c.memory[(ring_first + 2) * 256 + 1], ring_first + 3);
}

TEST_F(ns8390_model, stuck_isr_reads_fixed_and_ignores_acknowledgement) {
  c.faults.stuck_isr = 0xff;
  c.write(0x7, 0xff);
  EXPECT_EQ(c.read(0x7), 0xff);
}

TEST_F(ns8390_model, trace_records_page_and_direction) {
  c.write(0, 0x60);
  c.read(0x7);
  c.write(0, 0x20);
  c.read(0x7);
  // An entry holds direction, register, page and value. A command write is recorded under the page
  // selected before it: 0x60 under page 0, 0x20 under page 1.
  std::vector<ns8390::access> want = {{true, 0, 0, 0x60}, {false, 7, 1, ring_first}, {true, 0, 1, 0x20}, {false, 7, 0, 0}};
  EXPECT_EQ(c.trace, want);
}

TEST_F(ns8390_model, reset_port_stops_the_chip) {
  // The read itself triggers the reset; its value does not matter. ISR then holds the reset bit
  // alone and TCR is back in loopback.
  c.read(ns8390::reset_port);
  EXPECT_FALSE(c.started());
  EXPECT_EQ(c.isr(), 0x80);
  EXPECT_EQ(c.tcr(), 0x02);
}

}  // namespace
