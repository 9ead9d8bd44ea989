// Where QEMU's NE2000 parts from the chip as its data sheet describes it,
// which our model follows, seen at the registers with no driver between.
// These are states the 8390 core passes through only while the chip is
// stopped or recovering, so the core's own scenarios cannot show them. (The
// differences the core does meet are in the other tests: the station
// address, overrun and tallies, runts, byte order and transmit timing.)
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "8390.h"
#include "boards/sim_ne_board.h"
#include "hw/ns8390.h"
#include "qemu_bridge/qemu_machine.h"

namespace tavik::test {
namespace {

using bytes = std::vector<uint8_t>;
const std::array<uint8_t, 6> station = {0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};

// One chip's registers and wire, bare.
struct bare_chip {
  std::function<uint8_t(uint8_t)> in;
  std::function<void(uint8_t, uint8_t)> out;
  std::function<void(const bytes&)> wire;

  uint8_t curr() {
    out(E8390_CMD, E8390_PAGE1 | E8390_NODMA | E8390_START);
    uint8_t v = in(EN1_CURPAG);
    out(E8390_CMD, E8390_NODMA | E8390_START);
    return v;
  }
  bool stores(const bytes& frame) {
    uint8_t before = curr();
    wire(frame);
    return curr() != before;
  }
  // Started as the core starts it: the ring at pages 0x4c-0x7f, broadcast
  // and the station address accepted, every cause masked.
  void start() {
    out(E8390_CMD, E8390_NODMA | E8390_STOP);
    out(EN0_DCFG, 0x48);
    out(EN0_RCNTLO, 0);
    out(EN0_RCNTHI, 0);
    out(EN0_TPSR, 0x40);
    out(EN0_STARTPG, 0x4c);
    out(EN0_BOUNDARY, 0x7f);
    out(EN0_STOPPG, 0x80);
    out(EN0_ISR, 0xff);
    out(EN0_IMR, 0);
    out(E8390_CMD, E8390_PAGE1 | E8390_NODMA | E8390_STOP);
    for (uint8_t i = 0; i < 6; ++i) out(static_cast<uint8_t>(EN1_PHYS + i), station[i]);
    out(EN1_CURPAG, 0x4c);
    out(E8390_CMD, E8390_NODMA | E8390_START);
    out(EN0_TXCR, 0);
    out(EN0_RXCR, 0x04);
  }
};

struct difference {
  const char* what;
  std::function<uint64_t(bare_chip&)> probe;
  uint64_t chip;  // what the data sheet's chip and our model give
  uint64_t qemu;
};

const bytes to_station = [] {
  return boards::wire_frame(bytes(station.begin(), station.end()), 100, 5);
}();

const difference differences[] = {
    // Internal loopback disconnects the receiver from the wire.
    {"a frame from the wire in internal loopback is stored",
     [](bare_chip& c) {
       c.out(EN0_TXCR, 0x02);
       return uint64_t{c.stores(to_station)};
     },
     0, 1},
    // Monitor mode checks and counts frames but buffers none.
    {"a frame in monitor mode is stored",
     [](bare_chip& c) {
       c.out(EN0_RXCR, 0x20);
       return uint64_t{c.stores(to_station)};
     },
     0, 1},
    {"the missed-frame tally after a frame in monitor mode",
     [](bare_chip& c) {
       c.out(EN0_RXCR, 0x20);
       c.wire(to_station);
       return uint64_t{c.in(EN0_COUNTER2)};
     },
     1, 0},
    // The stop command puts the chip in its reset state, which ISR shows.
    {"ISR's reset bit after the stop command",
     [](bare_chip& c) {
       c.out(E8390_CMD, E8390_NODMA | E8390_STOP);
       return uint64_t{c.in(EN0_ISR)} & ENISR_RESET;
     },
     ENISR_RESET, 0},
    // Page 2 shows the configuration registers that page 0 only writes.
    {"the transmit page, RCR, TCR, DCR and IMR read on page 2",
     [](bare_chip& c) {
       c.out(EN0_IMR, 0x3f);
       c.out(E8390_CMD, 0x80 | E8390_NODMA | E8390_START);
       uint64_t v = 0;
       for (uint8_t reg : {EN0_TPSR, EN0_RXCR, EN0_TXCR, EN0_DCFG, EN0_IMR}) v = v << 8 | c.in(reg);
       c.out(E8390_CMD, E8390_NODMA | E8390_START);
       return v;
     },
     0x400400483full, 0},
};

TEST(chip_differences, qemu_parts_from_the_data_sheet_where_our_model_does_not) {
  for (auto& d : differences) {
    SCOPED_TRACE(d.what);
    hw::ns8390 model;
    bare_chip on_model{[&](uint8_t o) { return model.read(o); }, [&](uint8_t o, uint8_t v) { model.write(o, v); },
                       [&](const bytes& f) { model.receive(f); }};
    on_model.start();
    EXPECT_EQ(d.probe(on_model), d.chip) << "our model";

    bridge::qemu_machine m;
    bridge::machine_options o;
    o.address = station;
    ASSERT_TRUE(m.start(o)) << m.error();
    bare_chip on_qemu{[&](uint8_t off) {
                        uint8_t v = 0;
                        m.in(static_cast<uint16_t>(o.io_base + off), 1, &v, 1);
                        return v;
                      },
                      [&](uint8_t off, uint8_t v) { m.out(static_cast<uint16_t>(o.io_base + off), 1, &v, 1); },
                      [&](const bytes& f) { EXPECT_TRUE(m.send_frame(f)) << m.error(); }};
    on_qemu.start();
    EXPECT_EQ(d.probe(on_qemu), d.qemu) << "QEMU's NE2000";
    EXPECT_FALSE(m.broken()) << m.error();
  }
}

}  // namespace
}  // namespace tavik::test
