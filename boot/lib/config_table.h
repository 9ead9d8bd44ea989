// Finding an EFI configuration table by GUID in an array of entries: the
// stub's lookup in the live system table and the decompressor's and the
// confidential-guest code's in the tables a UEFI loader left.
#pragma once
#include "boot/efi.h"

namespace boot {

// Whether the 16 bytes at bytes are the GUID.
bool efi_guid_equal(const void *bytes, const efi_guid &guid);

// The vendor table of the first of count entries at table whose GUID
// matches, or 0. Entries are 24 bytes (GUID, 8-byte pointer) from 64-bit
// firmware and 20 bytes (GUID, 4-byte pointer) from 32-bit firmware.
u64 config_table_scan(u64 table, u64 count, bool wide, const efi_guid &guid);

}  // namespace boot
