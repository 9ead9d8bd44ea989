/*
 * Looks up a configuration table by GUID: config_table_scan walks the entries in order and returns
 * the first match's table address, or 0.
 */
#include "lib/config_table.h"

#include "lib/phys.h"

namespace boot {

bool efi_guid_equal(const void *bytes, const efi_guid &guid) { return !bytes_differ(bytes, guid.b, sizeof guid.b); }

u64 config_table_scan(u64 table, u64 count, bool wide, const efi_guid &guid) {
  u64 entry_size = wide ? sizeof(efi_configuration_table) : sizeof(efi_configuration_table_32);
  for (u64 i = 0; i < count; i++) {
    u64 entry = table + i * entry_size;
    if (!efi_guid_equal(phys_to_virt(entry), guid)) continue;
    // The address follows the 16-byte GUID in both layouts.
    return wide ? phys_read<u64>(entry + 16) : phys_read<u32>(entry + 16);
  }
  return 0;
}

}  // namespace boot
