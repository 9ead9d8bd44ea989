// The stub's lookup of an EFI configuration table in the live system table.
#pragma once
#include "boot/efi.h"

namespace boot {

// The vendor table of the first entry of the system table's array whose
// GUID matches, or null.
void *stub_config_table_lookup(const efi_guid &guid);

}  // namespace boot
