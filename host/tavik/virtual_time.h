// Virtual time: busy waits advance it instead of burning the host's time,
// and jiffies follow it at TICKS_PER_SECOND ticks per second.
#pragma once
#include <cstdint>

namespace tavik::host {

uint64_t virtual_ns();
// The part of virtual_ns() that busy waits spent with interrupts off on the
// waiting processor.
uint64_t virtual_ns_with_irqs_off();
void advance_virtual_ns(uint64_t ns);
void reset_virtual_time();

}  // namespace tavik::host
