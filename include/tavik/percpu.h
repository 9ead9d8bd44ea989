// Per-processor data. A per-processor pointer names processor 0's copy; the
// copy of the processor that runs the code lies at that pointer plus the
// processor's offset, which each processor keeps in its own `this_cpu_off`
// and reads through its segment base, so no lock or processor number is
// needed to reach it.
#pragma once
#include "tavik/types.h"

extern "C" {
extern unsigned long this_cpu_off;
}

static inline unsigned long this_cpu_offset_read(void) {
  unsigned long offset;
  asm volatile("movq %%gs:%c1, %0" : "=r"(offset) : "i"(&this_cpu_off));
  return offset;
}

#define this_cpu_copy(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + this_cpu_offset_read()))
