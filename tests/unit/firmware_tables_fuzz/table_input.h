// What an input of the firmware-table fuzz target says, shared with the seed
// maker:
//   u8 flags, u8 RSDP reference, u8 system-table reference,
//   u16 n + n bytes of command line,
//   u8 chunk count, each chunk: u8 role, u16 n + n bytes,
//   u8 SMBIOS structure type sought,
//   u8 request count, each: u8 kind, s32 start in 4 KiB pages from the
//   unaccepted table's base, u32 size in 4 KiB pages.
// Every pointer a table holds is a reference: 0 for none, else r picks the
// ((r - 1) mod n)th of the n chunks of the role the pointer leads to. The
// target lays each chunk out in a block exactly as long as the table says
// and writes the pointers (and the counts and lengths one table gives of
// another) itself.
#pragma once
#include <cstdint>

namespace boot::test::tables {

enum role : uint8_t {
  acpi_table,          // a table the root lists (the SRAT or any other): as long as its length field
  rsdt,                // a root table of 4-byte entries, whatever its signature says
  xsdt,                // a root table of 8-byte entries
  rsdp,                // 20 bytes below revision 2, 36 from it
  system_table,        // the EFI system table of the loader's word size
  config_array,        // configuration-table entries of the loader's word size
  unaccepted_table,    // 0x18 bytes and its bitmap
  smbios_entry,        // the 32-bit entry point: as long as its length byte
  smbios_structures,   // the structure table the entry point names
  setup_record,        // a setup_data record: 16 bytes and its len
  role_count,
};

enum flag : uint8_t {
  loader_mask = 3,          // 0 none, 1 "EL64", 2 "EL32", 3 another signature
  rsdp_in_block = 1 << 2,   // acpi_rsdp_addr names the referenced RSDP
  rsdp_option = 1 << 3,     // so does an acpi_rsdp= option
  fix_checksums = 1 << 4,   // RSDP and SMBIOS entry point checksums made right
  setup_chain = 1 << 5,     // the setup_data records are linked to the block
};

enum request_kind : uint8_t { accept_range, record_range };

}  // namespace boot::test::tables
