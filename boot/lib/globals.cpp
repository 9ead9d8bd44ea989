/*
 * Defines shared boot state; the BOOT_PRE_COPY values travel with the image's self-copy.
 */
#include "boot/globals.h"

namespace boot {

boot_params *active_boot_params;
BOOT_PRE_COPY u64 encryption_mask;
BOOT_PRE_COPY u64 sev_status_value;
void *unaccepted_table_ptr;

}  // namespace boot
