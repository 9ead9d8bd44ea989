// The unaccepted-memory table a UEFI loader left among its configuration
// tables: the kernel's memory must be accepted before it is unpacked there.
#include "boot/globals.h"
#include "decompressor/firmware_tables.h"
#include "efistub/unaccepted_memory.h"
#include "lib/console.h"
#include "lib/efi_tables.h"
#include "lib/phys.h"

namespace boot {

bool unaccepted_table_locate() {
  const boot_params *bp = active_boot_params;
  if (efi_loader_kind(bp) == EFI_LOADER_NONE) return false;
  u64 table;
  u32 count;
  if (efi_config_tables_locate(bp, &table, &count)) {
    boot_warn("EFI config table not found.");
    return false;
  }
  u64 unaccepted = efi_config_table_by_guid(bp, table, count, unaccepted_bitmap_table_guid);
  if (!unaccepted) return false;
  if (phys_read<u32>(unaccepted) != 1) boot_fatal("Unknown version of unaccepted memory table\n");
  const auto *found = reinterpret_cast<const unaccepted_bitmap_table *>(phys_to_virt(unaccepted));
  if (!unaccepted_table_sound(found)) boot_fatal("Invalid unaccepted memory table\n");
  unaccepted_table_ptr = (void *)found;
  return true;
}

}  // namespace boot
