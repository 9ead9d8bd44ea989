// EFI configuration tables as a UEFI loader left them in memory, found
// through the block's efi_info (the firmware may be gone): the
// decompressor's lookups and the confidential-guest code's CC blob read them.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

enum efi_loader : int { EFI_LOADER_64 = 0, EFI_LOADER_32 = 1, EFI_LOADER_NONE = 2 };

// The most configuration-table entries the lookup walks.
constexpr u32 EFI_CONFIG_TABLE_MAX_ENTRIES = 1024;

int efi_loader_kind(const boot_params *bp);
u64 efi_system_table_address(const boot_params *bp);
int efi_config_tables_locate(const boot_params *bp, u64 *table, u32 *count);
u64 efi_config_table_by_guid(const boot_params *bp, u64 table, u32 count, const efi_guid &guid);

}  // namespace boot
