// The unaccepted-memory bitmap table.
#pragma once
#include "boot/efi.h"

namespace boot {

void unaccepted_range_accept(u64 start, u64 size);

// Builds the table from the first memory map, before boot services are left.
efi_status setup_unaccepted_table(u32 descriptors, const memmap_record *map);
// Records an unaccepted range [start, end) of the final map, after boot
// services are left.
void record_unaccepted_range(u64 start, u64 end);

}  // namespace boot
