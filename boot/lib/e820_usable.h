// Whether a memory map marks a range as usable RAM: the check that the image
// makes before it works in memory, in the setup program (on the BIOS's map)
// and in the protected-mode entries (on the loader's).
#pragma once
#include "boot/boot_params.h"

namespace boot {

// True when every byte of [start, start + size) lies in RAM entries of the
// table's first `count` entries, whatever their order and however they
// overlap or adjoin. A range that wraps past the top of the address space is
// not usable; an empty one is.
bool e820_range_usable(const boot_e820_entry *table, unsigned count, u64 start, u64 size);

}  // namespace boot
