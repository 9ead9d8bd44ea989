// The interrupt service loop: overrun recovery, the pass limit, interrupts
// on a closed or masked device, the tally interrupt, the transmit watchdog,
// the poll entry and the debug sites.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "ne8390_support.h"

namespace tavik::test {
namespace {

struct ne8390_irq : ne8390_test {
  void SetUp() override {
    ne8390_test::SetUp();
    open();
  }
  // Calls the handler directly, past the host's interrupt line, so a test sees its return value: 1
  // for handled, 0 for not this device's interrupt.
  int service() { return fn<int(int, void*)>("ei_interrupt")(static_cast<int>(irq), dev); }
  // Gives the vector's size when the access is absent, so callers must compare the result with
  // size() before they index with it.
  size_t index_of(const std::vector<access>& w, access a, size_t from = 0) {
    for (size_t i = from; i < w.size(); ++i)
      if (w[i] == a) return i;
    return w.size();
  }
};

TEST_F(ne8390_irq, overrun_recovery_stops_drains_restarts_and_resends) {
  struct {
    const char* name;
    bool sending;    // a transmission is in flight at the overrun
    bool finished;   // ... and finished before the chip was stopped
    bool resend;
  } cases[] = {
      {"transmission cut short", true, false, true},
      {"transmission already done", true, true, false},
      {"transmitter idle", false, false, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Puts the ring and the transmitter back to their starting state, so one case's leftovers do
    // not reach the next.
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
    received().clear();
    dev->stats = {};
    chip.sent.clear();
    // With the line held, the transmission, its completion and the overrun pile up and are met
    // together by the single interrupt that enable_irq lets in.
    disable_irq_nosync(irq);
    if (k.sending) host::dev_xmit(dev, frame_to(broadcast, 100, 7));
    if (k.finished) chip.complete_transmit();
    int stored = 0;
    while (stored < 100 && chip.receive(frame_to(station, 600)) == hw::ns8390::rx_outcome::stored) ++stored;
    chip.trace.clear();
    uint64_t t0 = host::virtual_ns();
    enable_irq(irq);

    auto w = writes();
    size_t stop = index_of(w, W(0, 0x21));
    ASSERT_LT(stop + 5, w.size());
    std::vector<access> head(w.begin() + static_cast<long>(stop), w.begin() + static_cast<long>(stop) + 5);
    // The order matters: stop, clear the two count registers, switch the transmitter to loopback,
    // and only then start again. The ring can then be drained while nothing reaches the wire.
    EXPECT_EQ(head, (std::vector<access>{W(0, 0x21), W(0xa, 0), W(0xb, 0), W(0xd, 0x02), W(0, 0x22)}));
    // 0x10 is the overrun cause. It is acknowledged after the ring has been drained, and 0x00 then
    // ends the loopback.
    size_t ack = index_of(w, W(0x7, 0x10), stop);
    ASSERT_LT(ack + 1, w.size());
    EXPECT_EQ(w[ack - 1], W(0x7, 0x05)) << "the ring was walked between";
    EXPECT_EQ(w[ack + 1], W(0xd, 0x00));
    // The command 0x26 sends the buffer again. It may follow only when the stop cut a frame short;
    // after a finished transmission it would put the same frame on the wire twice.
    bool resent = ack + 2 < w.size() && w[ack + 2] == W(0, 0x26);
    EXPECT_EQ(resent, k.resend);
    EXPECT_GE(host::virtual_ns() - t0, 10'000'000u) << "ten milliseconds of busy waiting";

    EXPECT_EQ(dev->stats.rx_over_errors, 1u);
    EXPECT_EQ(received().size(), 9u);
    if (k.sending) {
      // A frame cut short is recorded once when first started and again when resent, hence two
      // entries with equal bytes.
      EXPECT_EQ(chip.sent.size(), k.resend ? 2u : 1u);
      EXPECT_EQ(chip.sent.back().bytes, frame_to(broadcast, 100, 7));
    }
    EXPECT_TRUE(chip.started());
    EXPECT_EQ(chip.tcr(), 0x00);
    chip.complete_transmit();
  }
}

TEST_F(ne8390_irq, pass_limit_with_causes_that_never_clear) {
  // The level decides whether anything happens after the last pass: with 0x200 set the handler
  // restarts the chip and acknowledges the causes, without it they stay pending. A status of all
  // ones is acknowledged but not warned about.
  struct {
    const char* name;
    uint32_t level;
    uint8_t stuck;
    bool acknowledged;
    bool warned;
  } cases[] = {
      {"level 0, all ones", 0, 0xff, false, false},
      {"level 0x200, all ones", 0x200, 0xff, true, false},
      {"level 0x200, receive", 0x200, 0x01, true, true},
      {"level 0, receive", 0, 0x01, false, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    host::clear_kernel_log();
    ei->msg_enable = k.level;
    // Makes the cause register read as this value however often it is acknowledged, so the pass
    // limit is what ends the loop.
    chip.faults.stuck_isr = k.stuck;
    chip.trace.clear();
    EXPECT_EQ(service(), 1);
    int isr_reads = 0, restarts = 0;
    for (auto& a : chip.trace) {
      isr_reads += !a.write && a.offset == 7 && a.page == 0;
      restarts += a.write && a.offset == 0 && a.value == 0x22;
    }
    // One read before the loop, one after each of the 11 passes, and one
    // more for the interrupt debug site's argument when its level is on.
    EXPECT_EQ(isr_reads, 12);
    auto w = writes();
    ASSERT_GE(w.size(), 2u);
    if (k.acknowledged)
      EXPECT_EQ(std::vector<access>(w.end() - 2, w.end()), (std::vector<access>{W(0, 0x22), W(0x7, 0x3f)}))
          << "a restart, then every cause acknowledged";
    else
      EXPECT_EQ(w.back(), W(0, 0x22)) << "the last pass's restart; the causes stay pending";
    // A lower bound, because a stuck value of 0xff includes the overrun cause, and overrun
    // recovery writes 0x22 as well.
    EXPECT_GE(restarts, 11 + (k.acknowledged ? 1 : 0));
    EXPECT_EQ(host::log_contains("eth0: Too much work at interrupt, status 0x01"), k.warned) << host::kernel_log_text();
    // The fault goes first; the initialisation that follows can then clear the causes left
    // pending.
    chip.faults.stuck_isr.reset();
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
  }
}

TEST_F(ne8390_irq, interrupt_from_a_stopped_card_is_acknowledged_and_counted_handled) {
  host::dev_close(dev);
  chip.add_tally(0, 0x80);  // a cause is pending though nothing is unmasked
  chip.trace.clear();
  EXPECT_EQ(service(), 1);
  EXPECT_TRUE(host::log_contains("eth0: interrupt from stopped card"));
  // 0xa0 is the tally cause 0x20 together with 0x80, the reset state that a stopped chip reports.
  EXPECT_EQ(writes().back(), W(0x7, 0xa0)) << "exactly the causes read";
  EXPECT_EQ(chip.isr() & 0x20, 0);
  // The cause is acknowledged, but the tally behind it is not collected for a closed device.
  EXPECT_EQ(dev->stats.rx_frame_errors, 0u);
}

TEST_F(ne8390_irq, nothing_pending_is_not_handled) {
  chip.trace.clear();
  EXPECT_EQ(service(), 0);
  // The only write selects page 0, so that the causes can be read; with none found, nothing is
  // acknowledged.
  EXPECT_EQ(writes(), (std::vector<access>{W(0, 0x20)}));
}

TEST_F(ne8390_irq, masked_window_refuses_and_leaves_the_tallies_alone) {
  // This tally serves as a witness: reading it would clear it, so finding 5 afterwards shows that
  // the handler kept away from it.
  chip.add_tally(2, 5);
  ei->mode_bits |= ei_private::irq_masked;
  chip.trace.clear();
  EXPECT_EQ(service(), 0);
  EXPECT_TRUE(host::log_contains("eth0: Interrupted while interrupts are masked! isr= 0 imr=0x3f"))
      << host::kernel_log_text();
  for (auto& a : chip.trace) EXPECT_FALSE(a.offset == 0xf) << "offset 0xf on page 0 is a clear-on-read tally";
  EXPECT_EQ(chip.tally(2), 5);
  ei->mode_bits &= static_cast<uint8_t>(~ei_private::irq_masked);
}

TEST_F(ne8390_irq, tally_interrupt_adds_the_counters) {
  chip.add_tally(1, 3);
  chip.add_tally(2, 2);
  // The two smaller tallies raise nothing by themselves. This one reaches the top bit, and the
  // interrupt it causes collects all three.
  chip.add_tally(0, 0x80);  // the top bit raises the interrupt
  EXPECT_EQ(dev->stats.rx_frame_errors, 0x80u);
  EXPECT_EQ(dev->stats.rx_crc_errors, 3u);
  EXPECT_EQ(dev->stats.rx_missed_errors, 2u);
  EXPECT_EQ(chip.isr(), 0);
  EXPECT_EQ(chip.tally(0), 0);
}

TEST_F(ne8390_irq, watchdog_diagnoses_resets_and_restarts) {
  // Sites are off after loading, so the message has to be switched on by its exact format string.
  debug_site_on("Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n");
  // The chip clears TSR when it starts a transmission, so the watchdog sees
  // the status of the frame it is waiting for: none, or one whose
  // completion interrupt was lost.
  struct {
    const char* name;
    const char* reason;
    bool earlier_sent;            // a frame went out before
    std::optional<uint8_t> lost;  // the waited-for frame ended so, but its interrupt was lost
    uint8_t tsr, isr;             // what the watchdog reads
    bool toggles_transceiver;     // nothing ever went out and nothing is pending
  } cases[] = {
      {"cable", "cable problem?", false, {}, 0x00, 0x00, true},
      {"cable after a frame went out", "cable problem?", true, {}, 0x00, 0x00, false},
      {"collisions", "excess collisions.", false, 0x08, 0x08, 0x08, false},
      {"collisions after a frame went out", "excess collisions.", true, 0x08, 0x08, 0x08, false},
      {"lost interrupt", "lost interrupt?", false, 0x01, 0x01, 0x02, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
    netdev_start_tx(dev);
    dev->stats = {};
    host::clear_kernel_log();
    if (k.earlier_sent) {
      host::dev_xmit(dev, frame_to(broadcast, 60));
      chip.complete_transmit(0x01);
    }
    uint8_t xcvr = ei->xcvr_select;
    unsigned resets = board.resets();
    host::dev_xmit(dev, frame_to(broadcast, 60));
    // With the first frame still unfinished, the second fills the other buffer and stops the
    // queue, the state in which the watchdog counts.
    host::dev_xmit(dev, frame_to(broadcast, 60));
    ASSERT_TRUE(netdev_tx_is_stopped(dev));
    unsigned long stopped_at = dev_trans_start(dev);
    if (k.lost) {
      // Holding the line keeps the completion from the handler, which is how a lost interrupt
      // looks to the watchdog: status 0x01 leaves cause 0x02 pending, and 0x08 leaves 0x08.
      disable_irq_nosync(irq);
      chip.complete_transmit(*k.lost);
    }
    EXPECT_FALSE(host::tx_watchdog_tick(dev)) << "not yet";
    host::advance_virtual_ns(400'000'000);  // 100 ticks
    uint64_t errors = dev->stats.tx_errors;
    ASSERT_TRUE(host::tx_watchdog_tick(dev));
    if (k.lost) {
      // The reset discarded the completion; bring the line back.
      enable_irq(irq);
    }

    char want[128];
    // The elapsed ticks come from the clock, not from a fixed 100. In these formats the width of 2
    // pads a zero to " 0", while 8 prints as "0x8".
    std::snprintf(want, sizeof want, "eth0: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d", k.reason, k.tsr, k.isr,
                  static_cast<int>(static_cast<unsigned long>(jiffies) - stopped_at));
    EXPECT_TRUE(host::log_contains(want)) << want << "\n" << host::kernel_log_text();
    EXPECT_EQ(dev->stats.tx_errors, errors + 1);
    // The other transceiver is tried just when no frame has ever gone out and no cause is pending;
    // one earlier success is enough to rule that out.
    EXPECT_EQ(ei->xcvr_select != xcvr, k.toggles_transceiver);
    EXPECT_EQ(board.resets(), resets + 1);
    EXPECT_TRUE(chip.started());
    EXPECT_EQ(chip.imr(), 0x3f);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_FALSE(netdev_tx_is_stopped(dev));
    // The line must end up enabled, with each disabling matched by one enabling, or the device
    // would stay deaf after its reset.
    EXPECT_EQ(host::irq_state(irq).depth, 0);

    // The device works again.
    size_t sent = chip.sent.size();
    EXPECT_EQ(host::dev_xmit(dev, frame_to(broadcast, 70, 3)), TRANSMIT_TAKEN);
    ASSERT_EQ(chip.sent.size(), sent + 1);
    chip.complete_transmit();
    // Counts the earlier frame, where there was one, and the frame just sent. The two that timed
    // out are not counted as sent.
    EXPECT_EQ(dev->stats.tx_packets, k.earlier_sent ? 2u : 1u);
  }
}

// The counterpart of the previous test: without the site the message is missing, yet the reset
// still takes place.
TEST_F(ne8390_irq, watchdog_message_needs_its_debug_site) {
  host::dev_xmit(dev, frame_to(broadcast, 60));
  host::dev_xmit(dev, frame_to(broadcast, 60));
  host::advance_virtual_ns(1'000'000'000);
  ASSERT_TRUE(host::tx_watchdog_tick(dev));
  EXPECT_FALSE(host::log_contains("Tx timed out"));
  EXPECT_EQ(board.resets(), 1u);
}

// Printing takes two switches, the site itself and the message level 0x200. The first frame
// arrives with just the site on and must leave no line.
TEST_F(ne8390_irq, debug_sites_print_with_their_level_and_can_dump_the_stack) {
  debug_site_on("interrupt(isr=%#2.2x)\n");
  chip.receive(frame_to(station, 64));
  EXPECT_FALSE(host::log_contains("interrupt(isr=")) << "level 0x200 is off";
  ei->msg_enable = 0x200;
  chip.receive(frame_to(station, 64));
  EXPECT_TRUE(host::log_contains("eth0: interrupt(isr=0x01)")) << host::kernel_log_text();
  EXPECT_FALSE(host::log_contains("Call Trace:"));
  auto* m = h->find("8390");
  for (auto& s : m->debug_sites)
    if (std::strcmp(s.record->format, "interrupt(isr=%#2.2x)\n") == 0) s.record->line_class_flags |= DEBUG_SITE_STACK << 24;
  chip.receive(frame_to(station, 64));
  EXPECT_TRUE(host::log_contains("Call Trace:"));
}

TEST_F(ne8390_irq, gated_debug_sites_print_only_at_their_level) {
  struct {
    const char* format;
    uint32_t level;
    std::function<void()> provoke;
    const char* text;
  } cases[] = {
      {"Receiver overrun\n", 0x40,
       [&] {
         disable_irq_nosync(irq);
         while (chip.receive(frame_to(station, 1000)) == hw::ns8390::rx_outcome::stored) {
         }
         enable_irq(irq);
       },
       "eth0: Receiver overrun"},
      {"bogus packet size: %d, status=%#2x nxpg=%#2x\n", 0x800,
       [&] {
         // One byte below the smallest accepted count of 64, so the header is refused although the
         // frame itself is sound.
         chip.faults.bad_count = 63;
         chip.receive(frame_to(station, 60));
       },
       "eth0: bogus packet size: 63, status=0x1 nxpg=0x4d"},
      {"idle transmitter tx2=%d, lasttx=%d, txing=%d\n", 0x100,
       [&] {
         // The driver's fields are set by hand to a state that normal traffic would not leave: a
         // frame waiting while the transmitter is idle.
         ei->tx2 = 100;  // waiting in buffer two while nothing is sent
         ei->lasttx = 10;
         host::dev_xmit(dev, frame_to(broadcast, 70));
       },
       "eth0: idle transmitter tx2=100, lasttx=10, txing=0"},
      {"idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", 0x100,
       [&] {
         ei->tx1 = 200;
         ei->lasttx = -2;
         ei->mode_bits |= ei_private::txing;
         host::dev_xmit(dev, frame_to(broadcast, 70));
       },
       "eth0: idle transmitter, tx1=200, lasttx=-2, txing=1"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.format);
    debug_site_on(k.format);
    // Runs once with all twelve low level bits except the one under test, then with that bit
    // alone. For 0x40 these are 0xfbf and 0x040, so a site gated by a wrong bit fails in one run
    // or the other.
    for (uint32_t level : {0xfffu & ~k.level, k.level}) {
      host::clear_kernel_log();
      // Undoes what the previous run forced into the ring or the transmit fields before the next
      // one provokes the message again.
      fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
      ei->msg_enable = level;
      k.provoke();
      EXPECT_EQ(host::log_contains(k.text), level == k.level) << std::hex << level << "\n" << host::kernel_log_text();
      if (level == k.level) { EXPECT_EQ(logged_count(k.text), 1); }
    }
    ei->msg_enable = 0;
    fn<void(netdev_record*, int)>("NS8390_init")(dev, 1);
    netdev_start_tx(dev);
    chip.faults = {};
  }
}

TEST_F(ne8390_irq, poll_waits_for_a_handler_running_on_another_thread) {
  std::mutex m;
  std::condition_variable cv;
  bool in_handler = false, release = false, first = true;
  // Only the handler's walk blocks; the poll's own walk must not.
  board.before_block_input = [&] {
    // exchange returns the old value and stores false, so the first caller goes on to block and
    // later ones return at once. Without this the poll's own walk would wait as well.
    if (!std::exchange(first, false)) return;
    std::unique_lock<std::mutex> lk(m);
    in_handler = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  // The handler runs inside chip.receive on this thread and stops in the hook above, part of the
  // way through its walk.
  std::thread interrupt([&] { chip.receive(frame_to(station, 64, 1)); });
  {
    std::unique_lock<std::mutex> lk(m);
    // Waits until the handler is known to be inside. If the poll started earlier, it might find no
    // handler to wait for.
    cv.wait(lk, [&] { return in_handler; });
  }
  std::atomic<bool> polled{false};
  std::thread poller([&] {
    fn<void(netdev_record*)>("ei_poll")(dev);
    polled = true;
  });
  // The poller has disabled the line and now waits for the handler.
  while (host::irq_state(irq).depth == 0) std::this_thread::yield();
  EXPECT_FALSE(polled.load());
  EXPECT_TRUE(host::irq_state(irq).running);
  {
    std::lock_guard<std::mutex> lk(m);
    // Set under the mutex, so the waiting handler cannot miss the change between testing its
    // condition and going to sleep.
    release = true;
  }
  cv.notify_all();
  interrupt.join();
  poller.join();
  EXPECT_TRUE(polled.load());
  // The handler delivered the frame and the poll's walk afterwards did not deliver it again.
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(host::irq_state(irq).depth, 0);
}

}  // namespace
}  // namespace tavik::test
