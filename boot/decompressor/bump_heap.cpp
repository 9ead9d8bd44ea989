#include "decompressor/bump_heap.h"

namespace boot {

u64 bump_heap_start;
u64 bump_heap_end;
u64 bump_heap_next;
u32 bump_heap_live;
alignas(8) u8 boot_heap_area[boot_heap_size];

void *bump_heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  u64 p = bump_heap_next ? bump_heap_next : bump_heap_start;
  p = (p + 7) & ~u64{7};
  // The next pointer moves before the bound test: once a request overruns,
  // every later one fails too until the heap is emptied.
  bump_heap_next = p + (u64)size;
  if (bump_heap_end && bump_heap_next >= bump_heap_end) return nullptr;
  bump_heap_live++;
  return (void *)p;
}

void bump_heap_release(void *) {
  if (--bump_heap_live == 0) bump_heap_next = bump_heap_start;
}

}  // namespace boot
