// Small-integer ID allocation: each ID maps to a pointer; the lowest free ID
// is given out first.
#pragma once
#include "tavik/compiler.h"
#include "tavik/types.h"

struct idr {
  void* host_table;  // the host's own, created at first use
  u32 idr_base;
  u32 idr_next;
};

#define TAVIK_ID_ALLOCATOR(name) struct idr name = {0, 0, 0}

extern "C" {
// Readies memory for one allocation and disables preemption until
// idr_preload_end, so that the allocation under a spinlock needs no sleep.
void idr_preload(alloc_flags gfp);
// The lowest free ID in [start, end) (end <= 0: no upper limit), or -22 for
// a bad range, -28 when none is free, -12 without memory.
int idr_alloc(struct idr* idr, void* ptr, int start, int end, alloc_flags gfp);
// The pointer the ID held (null when it was free).
void* idr_remove(struct idr* idr, unsigned long id);
}

// One locked decrement, as the single per-processor instruction it stands for.
static inline void idr_preload_end(void) {
  if (__atomic_sub_fetch(&__preempt_count, 1, __ATOMIC_RELAXED) == 0) __SCT__preempt_schedule();
}
