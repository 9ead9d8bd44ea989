#include "tavik/virtual_time.h"

#include <atomic>

#include "tavik/busy_wait.h"
#include "tavik/host_export.h"
#include "tavik/irq_state.h"

namespace {
// Threads that run module code share the one clock.
std::atomic<uint64_t> now_ns = 0;
std::atomic<uint64_t> irqs_off_ns = 0;
}

extern "C" {
volatile u64 jiffies = 0;
}

namespace tavik::host {

uint64_t virtual_ns() { return now_ns; }
uint64_t virtual_ns_with_irqs_off() { return irqs_off_ns; }
void advance_virtual_ns(uint64_t ns) {
  jiffies = (now_ns += ns) / (1000000000ull / TICKS_PER_SECOND);
}
void reset_virtual_time() {
  now_ns = 0;
  jiffies = 0;
}

}  // namespace tavik::host

// xloops = microseconds * 0x10c7; keep the fraction of a microsecond.
extern "C" void __const_udelay(unsigned long xloops) {
  auto ns = static_cast<uint64_t>((static_cast<unsigned __int128>(xloops) * 1000) / BUSY_WAIT_LOOPS_PER_US);
  if (!tavik::host::irqs_enabled()) irqs_off_ns += ns;
  tavik::host::advance_virtual_ns(ns);
}

TAVIK_EXPORT(jiffies);
TAVIK_EXPORT(__const_udelay);
