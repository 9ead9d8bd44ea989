/*
 * Defines state shared across the boot code, with paging values that start at four levels.
 */
#include "boot/globals.h"

namespace boot {

boot_params *active_boot_params;
u64 encryption_mask;
u64 physical_address_mask = 0x000fffffffffffffull;
u64 sev_status_value;
u32 five_level_paging;
u32 top_level_shift = 39;
u32 level4_entries = 1;
void *unaccepted_table_ptr;

}  // namespace boot
