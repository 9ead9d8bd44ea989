#include "lib/e820_usable.h"

#include "lib/lib.h"

namespace boot {

bool e820_range_usable(const boot_e820_entry *table, unsigned count, u64 start, u64 size) {
  if (size > ~0ull - start) return false;
  u64 end = start + size, covered = start;
  // Each pass carries the covered end to the furthest end of the RAM entries
  // that hold its byte; a pass that gets no further has met a hole. Every
  // pass but the last moves past a whole entry, so there are at most count.
  while (covered < end) {
    u64 furthest = covered;
    for (unsigned i = 0; i < count; i++) {
      const boot_e820_entry &e = table[i];
      if (e.type != E820_TYPE_RAM || e.addr > covered) continue;
      u64 e_end = range_end(e.addr, e.size);
      if (e_end > furthest) furthest = e_end;
    }
    if (furthest == covered) return false;
    covered = furthest;
  }
  return true;
}

}  // namespace boot
