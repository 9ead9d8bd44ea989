// The shape of the decompressor's page tables: the paging depth its switch
// chose and the address bits of an entry. Only the decompressor's page-table
// code reads them (the stub through the paging switch's helpers). The switch
// sets the depth before the image copies itself, so they live in initialised
// data.
#include "boot/globals.h"

namespace boot {

BOOT_PRE_COPY u64 physical_address_mask = 0x000fffffffffffffull;
BOOT_PRE_COPY u32 five_level_paging;
BOOT_PRE_COPY u32 top_level_shift = 39;
BOOT_PRE_COPY u32 level4_entries = 1;

}  // namespace boot
