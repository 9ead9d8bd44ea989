// What the decompressor reads from firmware tables on its own: the ACPI root
// pointer, the SRAT's fixed memory, and EFI configuration tables a UEFI loader
// left behind (read from memory; the firmware may be gone).
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

constexpr efi_guid ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
constexpr efi_guid ACPI_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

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
