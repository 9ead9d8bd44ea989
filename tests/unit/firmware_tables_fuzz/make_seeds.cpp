// Writes the seed inputs of the firmware-table fuzz target into the folder
// named on the command line: sound tables of each kind, wired as firmware and
// loaders wire them, for the fuzzer to start from.
#include <cstring>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "boot/boot_params.h"
#include "boot/efi.h"
#include "fuzz_input.h"
#include "table_input.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::tables;

namespace {

// References count chunks of one kind in the order they were added, so a new chunk must go after
// those of its kind that are already referenced.
struct seed_chunk {
  role kind;
  std::vector<u8> bytes;
};

// Both references default to 1, the first RSDP and the first system table among the chunks.
struct seed {
  u8 flags = 0, rsdp_ref = 1, systab_ref = 1;
  std::string cmdline;
  std::vector<seed_chunk> chunks;
  u8 smbios_type = 1;
  struct request {
    u8 kind;
    s32 start_pages;
    u32 pages;
  };
  std::vector<request> requests;

  std::vector<u8> bytes() const {
    fuzz_writer w;
    // The casts set the field widths the reader expects. A chunk over 65535 bytes or more than 255
    // chunks would be cut in the count alone, and the reader would take the rest for later fields.
    w.put(flags).put(rsdp_ref).put(systab_ref).put((u16)cmdline.size()).text(cmdline);
    w.put((u8)chunks.size());
    for (const auto &c : chunks) w.put((u8)c.kind).put((u16)c.bytes.size()).bytes(c.bytes);
    w.put(smbios_type).put((u8)requests.size());
    for (const auto &r : requests) w.put(r.kind).put(r.start_pages).put(r.pages);
    return w.out;
  }
};

// The ACPI tables of a two-node machine: the SRAT and a table that is not
// the SRAT (listed tables 1 and 2; references count from 1), and the XSDT
// and RSDT that list them.
std::vector<seed_chunk> acpi_tables() {
  auto srat = make_srat(std::vector<srat_memory>{
      {0, 0xa0000, false}, {0x100000, 0x3ff00000, false}, {0x40000000, 0x40000000, true}, {0x80000000, 0, false}});
  auto processor = srat_processor_entry();
  srat.insert(srat.end(), processor.begin(), processor.end());
  // The length field at offset 4 must also cover the processor entry appended after make_srat
  // returned, or the table would end before it.
  u32 length = (u32)srat.size();
  std::memcpy(&srat[4], &length, 4);
  // The order here fixes the references: the XSDT's {2, 1} leads to the APIC table first, so a
  // search has to pass over it to reach the SRAT.
  return {{acpi_table, srat},
          {acpi_table, make_table("APIC", std::vector<u8>(8, 0))},
          {xsdt, make_root(true, {2, 1})},
          {rsdt, make_root(false, {1})}};
}

// An entry is a 16-byte GUID and a reference, 24 bytes when wide and 20 when not. Reference 1 can
// serve different GUIDs because it counts within the role each leads to.
std::vector<u8> config_entries(bool wide, const std::vector<efi_guid> &guids) {
  std::vector<u8> out;
  for (const efi_guid &g : guids) {
    out.insert(out.end(), g.b, g.b + 16);
    wide ? append<u64>(out, 1) : append<u32>(out, 1);
  }
  return out;
}

// The header takes 4 + 4 + 8 + 8 = 0x18 bytes and the bitmap follows. The unit and the base are in
// bytes, and each bitmap bit stands for one unit.
std::vector<u8> unaccepted(u32 unit, u64 base, std::vector<u8> bitmap) {
  std::vector<u8> t;
  append<u32>(t, 1);
  append<u32>(t, unit);
  append<u64>(t, base);
  append<u64>(t, bitmap.size());
  t.insert(t.end(), bitmap.begin(), bitmap.end());
  return t;
}

std::vector<u8> smbios_entry_point() {
  std::vector<u8> e(0x1f, 0);
  std::memcpy(&e[0], "_SM_", 4);
  // The length byte must equal the vector's size, since the target sizes the block by it. The
  // checksums stay zero here and are made right under fix_checksums.
  e[5] = 0x1f;
  e[6] = 2, e[7] = 8;
  std::memcpy(&e[0x10], "_DMI_", 5);
  u32 table = 1;
  std::memcpy(&e[0x18], &table, 4);
  return e;
}

std::vector<u8> structure_table() {
  std::vector<u8> t;
  auto structure = [&](u8 type, std::vector<u8> formatted, const std::vector<std::string> &strings) {
    // The length byte counts the 4-byte header but not the strings: four formatted bytes give 8.
    formatted.insert(formatted.begin(), {type, (u8)(formatted.size() + 4), 0, 0});
    t.insert(t.end(), formatted.begin(), formatted.end());
    for (const auto &s : strings) t.insert(t.end(), s.begin(), s.end() + 1);
    // A string set ends in an extra zero after its last string, so a structure without strings
    // still needs two zeros. The type 127 structure thus takes 4 + 2 = 6 bytes.
    if (strings.empty()) t.push_back(0);
    t.push_back(0);
  };
  structure(0, {1, 2, 0, 0xe8}, {"Tavik", "1.0"});
  structure(1, {1, 2, 3, 4}, {"Maker", "MacBookPro15,1", "1.0", "serial"});
  structure(127, {}, {});
  return t;
}

// The length of 40 covers the five 8-byte values after the 16-byte header. The link in the first 8
// bytes stays zero, as the target chains the records.
std::vector<u8> setup_record_efi(u64 array_ref) {
  std::vector<u8> r(16, 0);
  u32 type = SETUP_TYPE_EFI, len = 40;
  std::memcpy(&r[8], &type, 4);
  std::memcpy(&r[12], &len, 4);
  for (u64 v : {(u64)0x7f000000, (u64)0x12345, array_ref, (u64)0, (u64)0}) append<u64>(r, v);
  return r;
}

void write(const std::string &dir, const std::string &name, const seed &s) { write_seed(dir, name, s.bytes()); }

}  // namespace

int main(int argc, char **argv) {
  std::string dir = seed_folder(argc, argv);

  seed srat;
  srat.flags = rsdp_in_block | fix_checksums;
  srat.chunks = acpi_tables();
  srat.chunks.push_back({rsdp, make_rsdp(2, 1, 1)});
  write(dir, "srat_xsdt", srat);

  seed by_rsdt = srat;
  by_rsdt.flags = rsdp_option | fix_checksums;
  by_rsdt.cmdline = "acpi=rsdt quiet";
  // This replaces the RSDP, which has to be the last chunk of the copied seed. Revision 0 has no
  // XSDT reference.
  by_rsdt.chunks.back() = {rsdp, make_rsdp(0, 1, 0)};
  write(dir, "srat_rsdt_option", by_rsdt);

  for (bool wide : {true, false}) {
    seed efi;
    efi.flags = (wide ? 1 : 2) | fix_checksums | setup_chain;
    efi.chunks = acpi_tables();
    efi.chunks.push_back({rsdp, make_rsdp(2, 1, 1)});
    std::vector<u8> systab(0x78, 0);
    u64 array_ref = 1;
    // The configuration-table pointer sits at 0x70 in a 64-bit system table and at 0x44 in a
    // 32-bit one, where the low four bytes of the reference are enough.
    std::memcpy(&systab[wide ? 0x70 : 0x44], &array_ref, wide ? 8 : 4);
    efi.chunks.push_back({system_table, systab});
    efi.chunks.push_back({config_array, config_entries(wide, {ACPI_TABLE_GUID, unaccepted_bitmap_table_guid,
                                                              smbios_table_guid, ACPI_20_TABLE_GUID})});
    efi.chunks.push_back({unaccepted_table, unaccepted(0x200000, 0, {0xf0, 0x0f, 0x81, 0, 0xff})});
    efi.chunks.push_back({smbios_entry, smbios_entry_point()});
    efi.chunks.push_back({smbios_structures, structure_table()});
    if (wide) efi.chunks.push_back({setup_record, setup_record_efi(1)});
    // A 2 MiB unit is 0x200 pages, so the first request covers units 0 to 15. The second starts in
    // the middle of unit 32 and runs past the bitmap's 40 units. The third starts on the last page
    // of unit 1 and ends exactly where unit 6 begins.
    efi.requests = {{accept_range, 0, 0x2000}, {record_range, 0x4100, 0x3000}, {accept_range, 0x3ff, 0x801}};
    write(dir, wide ? "efi64_tables" : "efi32_tables", efi);
  }

  seed small_units;
  small_units.flags = 1;
  std::vector<u8> systab(0x78, 0);
  systab[0x70] = 1;
  small_units.chunks = {{system_table, systab},
                        {config_array, config_entries(true, {unaccepted_bitmap_table_guid})},
                        {unaccepted_table, unaccepted(0x1000, 0x100000, {0xff, 0x3c, 0x7f})}};
  // Units are single pages here and the bitmap holds 24. The first request stays inside at pages 3
  // to 19, while the other two start below the base and end beyond the last unit.
  small_units.requests = {{accept_range, 3, 17}, {record_range, -2, 30}, {accept_range, -5, 100}};
  write(dir, "unaccepted_4k_units", small_units);
  return 0;
}
