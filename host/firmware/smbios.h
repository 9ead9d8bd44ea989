// SMBIOS as firmware offers it: the PI SMBIOS protocol over a list of
// structures, and the configuration table's 32-bit entry point with its
// structure table.
#pragma once
#include <string>

#include "firmware/fake_firmware.h"

namespace boot::host {

// A structure: its head (the length counts the formatted bytes given),
// formatted part and string set.
std::vector<u8> smbios_structure(u8 type, u16 handle, const std::vector<u8> &formatted,
                                 const std::vector<std::string> &strings);
// The system-information structure (type 1): manufacturer string 1,
// product name string 2.
std::vector<u8> smbios_system_information(const std::string &product);

// The protocol over these structures (their handles as they hold them).
// GetNext is counted as "Smbios.GetNext".
void add_smbios_protocol(fake_firmware &fw, const std::vector<std::vector<u8>> &structures);

// The entry point and structure table (the structures, then the end-of-table
// structure unless end_marker is false), installed under smbios_table_guid.
// Both lie in firmware memory below 4 GiB, where a test may damage them.
struct fake_smbios_table {
  u8 *entry;  // 0x1f bytes, checksums valid
  u8 *table;
  u16 length;
};
fake_smbios_table add_smbios_table(fake_firmware &fw, const std::vector<std::vector<u8>> &structures,
                                   bool end_marker = true);

}  // namespace boot::host
