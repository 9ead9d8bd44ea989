// What the decompressor reads from firmware tables on its own: the ACPI root
// pointer, the SRAT's fixed memory, and the unaccepted-memory table among
// the EFI configuration tables a UEFI loader left behind (found with the
// library's walks, lib/efi_tables.h; the firmware may be gone).
#pragma once
#include "boot/boot_params.h"

namespace boot {

struct mem_range {
  u64 start;
  u64 size;
};

constexpr unsigned MAX_IMMOVABLE_REGIONS = 2048;
extern mem_range immovable_regions[MAX_IMMOVABLE_REGIONS];
extern u32 immovable_count;

u64 acpi_find_rsdp();
u32 srat_collect_immovable_regions();

// The unaccepted-memory table a UEFI loader left, remembered in
// unaccepted_table_ptr; false when there is none.
bool unaccepted_table_locate();

}  // namespace boot
