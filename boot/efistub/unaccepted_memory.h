// The unaccepted-memory bitmap table: which units of guest memory the
// firmware left unaccepted and nobody has accepted since.
#pragma once
#include "boot/efi.h"

namespace boot {

struct unaccepted_bitmap_table {
  u32 version;
  u32 unit_bytes;     // memory per bit
  u64 base_address;   // what bit 0 describes
  u64 bitmap_bytes;
  u64 bitmap[];       // bit n set: the unit at base + n * unit is still unaccepted
};
static_assert(offsetof(unaccepted_bitmap_table, bitmap) == 0x18);

constexpr u32 UNACCEPTED_TABLE_VERSION = 1;
constexpr u32 UNACCEPTED_UNIT = 0x200000;  // the unit of a table the stub builds

// Whether a table's geometry can be used as it is: a unit that is a power
// of two of at least 4 KiB, a base aligned to it, no more bits than 32-bit
// bit numbers reach, and a span that ends below 2^64.
bool unaccepted_table_sound(const unaccepted_bitmap_table *table);

// Accepts the parts of [start, start + size) that the table still marks.
void unaccepted_range_accept(u64 start, u64 size);

// Builds the table from the first memory map, before boot services are left.
efi_status setup_unaccepted_table(u32 descriptors, const memmap_record *map);
// Records an unaccepted range [start, end) of the final map, after boot
// services are left: whole units in the bitmap, the rest accepted now.
void record_unaccepted_range(u64 start, u64 end);

// The bitmap may end inside a word (a loader's table can have any
// bitmap_bytes): these touch no byte that holds only bits outside the run,
// or only bits at or above the limit.
void bitmap_set_run(u64 *bitmap, u32 first, u32 count);
void bitmap_clear_run(u64 *bitmap, u32 first, u32 count);
// The first set (or clear) bit at or after from and below limit; limit when
// there is none.
u64 bitmap_next_set(const u64 *bitmap, u64 limit, u64 from);
u64 bitmap_next_zero(const u64 *bitmap, u64 limit, u64 from);

}  // namespace boot
