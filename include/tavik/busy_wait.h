// Busy waits and the tick counter.
#pragma once
#include "tavik/types.h"

#define TICKS_PER_SECOND 250
#define BUSY_WAIT_LOOPS_PER_US 0x10c7ul  // __const_udelay's argument for one microsecond

extern "C" {
extern volatile u64 jiffies;
void __const_udelay(unsigned long xloops);
}

static inline void busy_wait_us(unsigned long us) { __const_udelay(us * BUSY_WAIT_LOOPS_PER_US); }
static inline void busy_wait_ms(unsigned long ms) {
  while (ms--) __const_udelay(1000 * BUSY_WAIT_LOOPS_PER_US);
}
