// Globals that the boot image's subsystems share (one instance in the image).
#pragma once
#include "boot/boot_params.h"

// For a value the entry code writes before the image copies itself: only
// initialised data travels with the copy, so such a value lives in .data
// even when it starts at 0.
#define BOOT_PRE_COPY __attribute__((section(".data")))

namespace boot {

struct efi_system_table;

BOOT_ASM_VISIBLE boot_params *active_boot_params;
BOOT_ASM_VISIBLE u64 encryption_mask;
BOOT_ASM_VISIBLE u64 physical_address_mask;
BOOT_ASM_VISIBLE u64 sev_status_value;
BOOT_ASM_VISIBLE u32 five_level_paging;
BOOT_ASM_VISIBLE u32 top_level_shift;
BOOT_ASM_VISIBLE u32 level4_entries;
BOOT_ASM_VISIBLE void *unaccepted_table_ptr;
// The firmware's system table and word size on the UEFI roads; the 32-bit
// firmware entries clear the second before anything else runs.
BOOT_ASM_VISIBLE efi_system_table *stub_system_table;
BOOT_ASM_VISIBLE u8 firmware_is_64bit;

}  // namespace boot
