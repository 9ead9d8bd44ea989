// Whether a memory map marks a range as usable RAM: the check that the image
// makes before it works in memory, in the setup program (on the BIOS's map)
// and in the protected-mode entries (on the loader's).
#pragma once
#include "boot/boot_params.h"
#include "lib/lib.h"

namespace boot {

// True when every byte of [start, start + size) lies in RAM entries of the
// map, whatever their order and however they overlap or adjoin. each(visit)
// calls visit(const boot_e820_entry &) once for every entry of the map, so a
// map may come in more than one piece. In a complete map a byte no entry
// describes is a hole, not RAM. In a map that may have been cut off (complete
// false) such a byte may be described in the part that was cut, so it is no
// reason to refuse; a byte that an entry describes and no RAM entry holds
// still is. A range that wraps past the top of the address space is not
// usable; an empty one is.
template <class Entries>
bool e820_range_usable(Entries each, u64 start, u64 size, bool complete) {
  if (size > ~0ull - start) return false;
  u64 end = start + size, covered = start;
  // Each pass carries the covered end to the furthest end of the RAM entries
  // that hold its byte; a pass that gets no further has met a byte no RAM
  // entry holds. Where nothing describes that byte and the map may be cut
  // off, the next pass starts at the next entry. Every pass moves past the
  // end or to the start of an entry it has not passed yet, so there are at
  // most twice as many as entries, and one more.
  while (covered < end) {
    u64 furthest = covered, next = end;
    bool described = false;
    each([&](const boot_e820_entry &e) {
      if (e.addr > covered) {
        if (e.addr < next) next = e.addr;
        return;
      }
      u64 e_end = range_end(e.addr, e.size);
      if (e_end <= covered) return;
      described = true;
      if (e.type == E820_TYPE_RAM && e_end > furthest) furthest = e_end;
    });
    if (furthest > covered) covered = furthest;
    else if (complete || described) return false;
    else covered = next;
  }
  return true;
}

// The same over the first `count` entries of one table.
bool e820_range_usable(const boot_e820_entry *table, unsigned count, u64 start, u64 size, bool complete);

}  // namespace boot
