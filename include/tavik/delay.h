// Busy waits and the tick counter.
#pragma once
#include "tavik/types.h"

#define HZ 250
#define UDELAY_MULT 0x10c7ul  // __const_udelay's argument for one microsecond

extern "C" {
extern volatile u64 jiffies;
void __const_udelay(unsigned long xloops);
}

static inline void udelay(unsigned long us) { __const_udelay(us * UDELAY_MULT); }
static inline void mdelay(unsigned long ms) {
  while (ms--) __const_udelay(1000 * UDELAY_MULT);
}
