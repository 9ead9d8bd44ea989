// Transmission against QEMU's NE2000: frames leave byte for byte, short ones
// padded; two frames in a row use both transmit buffers; and the watchdog
// resets a card whose completion never came in.
#include <cstring>

#include "ne2000_support.h"
#include "tavik/dyndbg.h"
#include "tavik/virtual_time.h"

namespace tavik::test {
namespace {

TEST(ne2000_tx, short_and_long_frames_leave_byte_for_byte) {
  const size_t sizes[] = {42, 59, 60, 61, 1000, 1513, 1514};
  struct record {
    std::vector<bytes> wire;
    std::vector<int> results;
    std::string counters;
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    r.open();
    uint8_t seed = 0;
    for (size_t size : sizes) {
      k.results.push_back(host::dev_xmit(r.dev, frame_to(broadcast, size, ++seed)));
      for (auto& f : r.card.transmitted(1)) k.wire.push_back(f);
      r.card.complete_transmit();
    }
    k.counters = counters(r.stats());
    return k;
  });
  std::vector<bytes> want;
  uint64_t bytes_sent = 0;
  uint8_t seed = 0;
  for (size_t size : sizes) {
    // The core pads a short frame with zeros to the 60 bytes the wire needs.
    bytes f = frame_to(broadcast, size, ++seed);
    f.resize(std::max<size_t>(size, 60), 0);
    bytes_sent += f.size();
    want.push_back(f);
  }
  EXPECT_EQ(qemu.wire, want);
  EXPECT_EQ(qemu.results, std::vector<int>(std::size(sizes), TRANSMIT_TAKEN));
  EXPECT_EQ(qemu.counters, "tx_packets 7\ntx_bytes " + std::to_string(bytes_sent) + "\n");
  EXPECT_EQ(qemu.wire, model.wire);
  EXPECT_EQ(qemu.counters, model.counters);
}

// The core's view of its two transmit buffers.
struct buffers {
  int tx1, tx2, lasttx;
  bool txing, queue_stopped;
  bool operator==(const buffers&) const = default;
};
std::ostream& operator<<(std::ostream& o, const buffers& b) {
  return o << "tx1 " << b.tx1 << " tx2 " << b.tx2 << " lasttx " << b.lasttx << (b.txing ? " txing" : "")
           << (b.queue_stopped ? " queue stopped" : "");
}
buffers state_of(chip_run& r) {
  return {r.ei->tx1, r.ei->tx2, r.ei->lasttx, (r.ei->mode_bits & ei_private::txing) != 0, netdev_tx_is_stopped(r.dev)};
}

TEST(ne2000_tx, back_to_back_frames_use_both_transmit_buffers) {
  const bytes first = frame_to(broadcast, 300, 1), second = frame_to(broadcast, 1514, 2), third = frame_to(broadcast, 80, 3);
  struct record {
    std::vector<int> results;
    std::vector<buffers> states;
    std::vector<bytes> wire_while_held, wire;
    std::string counters;
  };
  auto [model, qemu] = on_both([&](chip_run& r) {
    record k;
    r.open();
    // The processor is busy elsewhere: the completion of the first frame
    // waits, so the second is queued in the other buffer behind it and the
    // third finds both taken.
    r.hold_line();
    k.results.push_back(host::dev_xmit(r.dev, first));
    r.card.complete_transmit();
    k.results.push_back(host::dev_xmit(r.dev, second));
    k.states.push_back(state_of(r));
    k.results.push_back(host::dev_xmit(r.dev, third));
    k.states.push_back(state_of(r));
    k.wire_while_held = r.card.transmitted();
    // The completion comes in and starts the waiting buffer at once.
    r.release_line();
    r.card.complete_transmit();
    k.states.push_back(state_of(r));
    k.wire = r.card.transmitted(1);
    k.counters = counters(r.stats());
    return k;
  });
  EXPECT_EQ(qemu.results, (std::vector<int>{TRANSMIT_TAKEN, TRANSMIT_TAKEN, TRANSMIT_BUSY}));
  EXPECT_EQ(qemu.states, (std::vector<buffers>{{-1, 1514, -1, true, true},
                                              {-1, 1514, -1, true, true},
                                              {0, 0, 10, false, false}}));
  EXPECT_EQ(qemu.wire_while_held, std::vector<bytes>{first});
  EXPECT_EQ(qemu.wire, std::vector<bytes>{second});
  EXPECT_EQ(qemu.counters, "tx_packets 2\ntx_bytes 1814\ntx_errors 1\n") << "the refused frame is an error";
  EXPECT_EQ(qemu.results, model.results);
  EXPECT_EQ(qemu.states, model.states);
  EXPECT_EQ(qemu.wire_while_held, model.wire_while_held);
  EXPECT_EQ(qemu.wire, model.wire);
  EXPECT_EQ(qemu.counters, model.counters);
}

// The watchdog's reason, from its debug message.
std::string timeout_reason() {
  for (auto& line : host::kernel_log()) {
    auto at = line.text.find("Tx timed out, ");
    if (at != std::string::npos) return line.text.substr(at + 14, line.text.find(" TSR=") - at - 14);
  }
  return "(no time-out message)";
}

void debug_site_on(const char* format) {
  auto& h = host::module_host::get();
  auto* m = h.find("8390");
  ASSERT_NE(m, nullptr);
  for (size_t i = 0; i < m->debug_sites.size(); ++i)
    if (std::strcmp(m->debug_sites[i].record->format, format) == 0) {
      ASSERT_EQ(h.set_debug_site(*m, i, true), 0);
      return;
    }
  FAIL() << "no debug site " << format;
}

TEST(ne2000_tx, watchdog_resets_a_card_whose_completion_did_not_come_in) {
  struct {
    const char* what;
    bool completed;  // the card finished the frame before the watchdog came
    const char* model_reason;
    const char* qemu_reason;
  } cases[] = {
      {"finished, its interrupt held off", true, "lost interrupt?", "lost interrupt?"},
      // Our model's card keeps a frame on the wire until the test ends it;
      // QEMU's finishes every frame as it starts it, so there a transmission
      // never hangs and the watchdog always finds the interrupt pending.
      {"never finished", false, "cable problem?", "lost interrupt?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct record {
      std::string reason;
      unsigned resets = 0;
      bool queue_stopped_before = false, queue_stopped_after = true;
      std::vector<bytes> wire;
      std::string counters;
    };
    auto [model, qemu] = on_both([&](chip_run& r) {
      record k;
      r.open();
      debug_site_on("Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n");
      r.hold_line();
      host::dev_xmit(r.dev, frame_to(broadcast, 100, 1));
      if (c.completed) r.card.complete_transmit();
      host::dev_xmit(r.dev, frame_to(broadcast, 200, 2));
      k.queue_stopped_before = netdev_tx_is_stopped(r.dev);
      host::advance_virtual_ns(1'000'000'000ull);
      EXPECT_TRUE(host::tx_watchdog_tick(r.dev));
      k.reason = timeout_reason();
      k.resets = r.card.board.resets();
      k.queue_stopped_after = netdev_tx_is_stopped(r.dev);
      r.release_line();
      // The frame waiting in the second buffer was lost with the reset; the
      // card sends again.
      EXPECT_EQ(host::dev_xmit(r.dev, frame_to(broadcast, 90, 3)), TRANSMIT_TAKEN);
      r.card.complete_transmit();
      k.wire = r.card.transmitted(2);
      k.counters = counters(r.stats());
      return k;
    });
    EXPECT_EQ(model.reason, c.model_reason);
    EXPECT_EQ(qemu.reason, c.qemu_reason);
    EXPECT_EQ(qemu.resets, 1u);
    EXPECT_TRUE(qemu.queue_stopped_before);
    EXPECT_FALSE(qemu.queue_stopped_after);
    EXPECT_EQ(qemu.wire, (std::vector<bytes>{frame_to(broadcast, 100, 1), frame_to(broadcast, 90, 3)}));
    EXPECT_EQ(qemu.resets, model.resets);
    EXPECT_EQ(qemu.queue_stopped_before, model.queue_stopped_before);
    EXPECT_EQ(qemu.queue_stopped_after, model.queue_stopped_after);
    EXPECT_EQ(qemu.wire, model.wire);
    // The reset wiped the first frame's completion before it was seen: one
    // frame counted as sent, the time-out as a transmit error.
    EXPECT_EQ(qemu.counters, "tx_packets 1\ntx_bytes 390\ntx_errors 1\n");
    EXPECT_EQ(qemu.counters, model.counters);
  }
}

}  // namespace
}  // namespace tavik::test
