// Finding SMBIOS structures and their strings: through the firmware's SMBIOS
// protocol, or in the structure table of the 32-bit entry point.
#pragma once
#include "boot/efi.h"

namespace boot {

// A structure with its strings lies within this many bytes of its start
// (an SMBIOS 2.x structure table is at most 64 KiB long).
constexpr u64 smbios_record_span = 0x10000;

// The first structure of the type the SMBIOS protocol gives, or null.
const smbios_header *smbios_record_by_type(u8 type);

// The first structure of the type in the table the 32-bit entry point at
// entry (the SMBIOS configuration table, 0 for none) describes, or null when
// there is none, the table ends (type 127) first, or the entry point or
// table is damaged. *end is then the table's end.
const smbios_header *smbios_table_record_by_type(u64 entry, u8 type, const u8 **end);

// The string whose number (counting from 1; 0 counts as 1) is the byte at
// number, a byte of the structure's formatted part; null when the string
// set ends first or would run past end.
const char *smbios_string(const smbios_header *record, const u8 *number, const u8 *end);

}  // namespace boot
