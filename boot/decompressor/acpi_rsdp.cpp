// Finding the ACPI root pointer: the loader's word, the EFI configuration
// tables, else the BIOS areas where the ACPI specification puts it.
#include "acpi.h"
#include "boot/globals.h"
#include "firmware_tables.h"
#include "lib/console.h"
#include "lib/efi_tables.h"
#include "lib/phys.h"

namespace boot {

namespace {

constexpr u64 EBDA_SCAN_BYTES = 1024;
constexpr u64 BIOS_AREA_START = 0xe0000;
constexpr u64 BIOS_AREA_END = 0x100000;
constexpr u64 RSDP_SCAN_STEP = 16;

bool rsdp_valid(u64 addr) {
  static const u8 signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  if (!phys_bytes_equal(addr, signature, sizeof(signature))) return false;
  if (phys_byte_sum(addr, RSDP_V1_LENGTH)) return false;
  return phys_read<u8>(addr + RSDP_REVISION) <= 1 || phys_byte_sum(addr, RSDP_V2_LENGTH) == 0;
}

u64 rsdp_scan(u64 start, u64 length) {
  for (u64 at = start; at < start + length; at += RSDP_SCAN_STEP)
    if (rsdp_valid(at)) return at;
  return 0;
}

u64 rsdp_from_efi() {
  const boot_params *bp = active_boot_params;
  if (!efi_system_table_address(bp)) boot_fatal("EFI support advertised, but unable to locate system table.");
  u64 table = 0;
  u32 count = 0;
  if (efi_config_tables_locate(bp, &table, &count) || !table) boot_fatal("EFI config table not found.");
  u64 rsdp = efi_config_table_by_guid(bp, table, count, ACPI_20_TABLE_GUID);
  if (!rsdp) rsdp = efi_config_table_by_guid(bp, table, count, ACPI_TABLE_GUID);
  return rsdp;
}

u64 rsdp_from_bios() {
  u64 ebda = (u64)phys_read<u16>(BDA_EBDA_SEGMENT) << 4;
  // Segments at or below 0x40 point into the BIOS data area itself: no EBDA.
  if (ebda > 0x40 << 4) {
    if (u64 rsdp = rsdp_scan(ebda, EBDA_SCAN_BYTES)) return rsdp;
  }
  return rsdp_scan(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START);
}

}  // namespace

u64 acpi_find_rsdp() {
  const boot_params *bp = active_boot_params;
  if (bp->acpi_rsdp_addr) return bp->acpi_rsdp_addr;
  if (efi_loader_kind(bp) != EFI_LOADER_NONE) {
    if (u64 rsdp = rsdp_from_efi()) return rsdp;
  }
  return rsdp_from_bios();
}

}  // namespace boot
