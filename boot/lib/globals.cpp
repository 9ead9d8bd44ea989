#include "boot/globals.h"

namespace boot {

boot_params *active_boot_params;
BOOT_PRE_COPY u64 encryption_mask;
BOOT_PRE_COPY u64 physical_address_mask = 0x000fffffffffffffull;
BOOT_PRE_COPY u64 sev_status_value;
BOOT_PRE_COPY u32 five_level_paging;
BOOT_PRE_COPY u32 top_level_shift = 39;
BOOT_PRE_COPY u32 level4_entries = 1;
void *unaccepted_table_ptr;

}  // namespace boot
