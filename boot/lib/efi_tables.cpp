// EFI configuration tables as a UEFI loader left them in memory.
#include "lib/efi_tables.h"

#include "lib/config_table.h"
#include "lib/phys.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

constexpr u64 SYSTAB64_TABLE_COUNT = 0x68;
constexpr u64 SYSTAB64_CONFIG_TABLE = 0x70;
constexpr u64 SYSTAB32_TABLE_COUNT = 0x40;
constexpr u64 SYSTAB32_CONFIG_TABLE = 0x44;
constexpr u64 CONFIG_ENTRY64_SIZE = 24, CONFIG_ENTRY32_SIZE = 20;
constexpr u64 PHYS_ADDRESS_LIMIT = 1ull << 52;

constexpr int EINVAL = 22;

// A loader that passes its own copy of the configuration-table array (the
// firmware's may be out of reach after a kexec) says so in a type-4 record.
// The first such record decides; one too short to hold the array's address
// names none, as a 0 there does.
u64 setup_data_config_table(const boot_params *bp) {
  const auto *efi = setup_data_first_payload<setup_efi_payload>(bp, SETUP_TYPE_EFI);
  return efi ? efi->config_table : 0;
}

}  // namespace

int efi_loader_kind(const boot_params *bp) {
  u32 sig = bp->efi_info.efi_loader_signature;
  if (sig == EFI64_LOADER_SIGNATURE) return EFI_LOADER_64;
  if (sig == EFI32_LOADER_SIGNATURE) return EFI_LOADER_32;
  return EFI_LOADER_NONE;
}

u64 efi_system_table_address(const boot_params *bp) {
  return (u64)bp->efi_info.efi_systab_hi << 32 | bp->efi_info.efi_systab;
}

int efi_config_tables_locate(const boot_params *bp, u64 *table, u32 *count) {
  if (!table || !count) return -EINVAL;
  u64 systab = efi_system_table_address(bp);
  if (!systab) return -EINVAL;
  switch (efi_loader_kind(bp)) {
    case EFI_LOADER_64: {
      u64 from_setup = setup_data_config_table(bp);
      *table = from_setup ? from_setup : phys_read<u64>(systab + SYSTAB64_CONFIG_TABLE);
      *count = phys_read<u32>(systab + SYSTAB64_TABLE_COUNT);
      return 0;
    }
    case EFI_LOADER_32:
      *table = phys_read<u32>(systab + SYSTAB32_CONFIG_TABLE);
      *count = phys_read<u32>(systab + SYSTAB32_TABLE_COUNT);
      return 0;
    default:
      return -EINVAL;
  }
}

// The count and the array's address come from whoever filled the block: a
// count far beyond any firmware's (a few dozen tables) is cut to the cap,
// and an array that would run past physical memory, or wrap, is not read.
u64 efi_config_table_by_guid(const boot_params *bp, u64 table, u32 count, const efi_guid &guid) {
  int kind = efi_loader_kind(bp);
  if (kind == EFI_LOADER_NONE) return 0;
  bool wide = kind == EFI_LOADER_64;
  if (count > EFI_CONFIG_TABLE_MAX_ENTRIES) count = EFI_CONFIG_TABLE_MAX_ENTRIES;
  u64 bytes = u64(count) * (wide ? CONFIG_ENTRY64_SIZE : CONFIG_ENTRY32_SIZE);
  if (table >= PHYS_ADDRESS_LIMIT || bytes > PHYS_ADDRESS_LIMIT - table) return 0;
  return config_table_scan(table, count, wide, guid);
}

}  // namespace boot
