/*
 * Checks where acpi_find_rsdp() looks for the ACPI root pointer and in what order: the address in
 * the boot parameters, the EFI configuration tables, then low memory. The tests plant candidates
 * through the fixture's helpers and compare the returned address, so decoys in later places show
 * which source won.
 */
#include "fixture.h"

namespace boot::test {
namespace {

class Rsdp : public FirmwareTables {
 protected:
  // Stored low byte first; the scan multiplies the segment by 16, so 0x9fc0 stands for address
  // 0x9fc00.
  void ebda_segment(u16 seg) { put_low(0x40e, {(u8)seg, (u8)(seg >> 8)}); }
};

TEST_F(Rsdp, LoaderAddressWinsOverEverything) {
  ebda_segment(0x9fc0);
  put_low(0x9fc00, make_rsdp(0, 0x1000, 0));
  put_low(0xf0000, make_rsdp(0, 0x1000, 0));
  efi_loader(EFI64_LOADER_SIGNATURE, 0);  // would be fatal if looked at
  // Nothing is placed at this address: it must come back as given, without being read.
  bp->acpi_rsdp_addr = 0x7fe1234;
  EXPECT_EQ(acpi_find_rsdp(), 0x7fe1234u);
}

struct scan_case {
  const char *name;
  u16 ebda_segment;
  std::vector<std::pair<u64, std::vector<u8>>> placed;
  u64 expected;
  friend void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }
};

// XOR with a non-zero value changes the byte, and so any checksum that covers it. The index must
// lie inside r.
std::vector<u8> broken(std::vector<u8> r, size_t at) {
  r[at] ^= 0x5a;
  return r;
}

class BiosScan : public Rsdp, public ::testing::WithParamInterface<scan_case> {};

TEST_P(BiosScan, FindsTheFirstValidRootPointer) {
  const scan_case &c = GetParam();
  ebda_segment(c.ebda_segment);
  for (const auto &[addr, bytes] : c.placed) put_low(addr, bytes);
  EXPECT_EQ(acpi_find_rsdp(), c.expected);
}

const auto kV0 = make_rsdp(0, 0x7fe0000, 0);
const auto kV2 = make_rsdp(2, 0x7fe0000, 0x7fe0100);

// In ebda_scan_is_1k, 0x9fc00 + 0x400 = 0xa0000 is just past the window, so the BIOS area wins.
// Segment 0x40 gives 0x400, where even a valid pointer is ignored.
INSTANTIATE_TEST_SUITE_P(
    Rsdp, BiosScan,
    ::testing::Values(
        scan_case{"ebda_first", 0x9fc0, {{0x9fc00 + 0x30, kV2}, {0xe0000, kV0}}, 0x9fc30},
        scan_case{"ebda_scan_is_1k", 0x9fc0, {{0x9fc00 + 0x400, kV2}, {0xf5a40, kV0}}, 0xf5a40},
        scan_case{"low_ebda_segment_skipped", 0x40, {{0x400, kV0}, {0xfffc0, kV2}}, 0xfffc0},
        scan_case{"bios_area_start", 0, {{0xe0000, kV2}}, 0xe0000},
        scan_case{"only_16_byte_steps", 0, {{0xe0008, kV0}}, 0},
        scan_case{"nothing", 0x9fc0, {}, 0},
        scan_case{"bad_checksum_skipped", 0, {{0xe0000, broken(kV0, 9)}, {0xe0010, kV2}}, 0xe0010},
        // The extended checksum only counts from revision 2 on.
        scan_case{"rev0_ignores_extended_checksum", 0, {{0xe0000, broken(kV0, 32)}}, 0xe0000},
        scan_case{"rev2_extended_checksum_checked", 0, {{0xe0000, broken(kV2, 32)}, {0xe0040, kV0}}, 0xe0040},
        scan_case{"signature_checked", 0, {{0xe0000, broken(kV0, 0)}}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rsdp, EfiConfigurationTablesPreferAcpi20) {
  // ACPI 2.0 is listed last, so the search must not settle for the older entry it meets first.
  u64 array = config_tables(true, {{unaccepted_bitmap_table_guid, 0x1111}, {ACPI_TABLE_GUID, 0x2222}, {ACPI_20_TABLE_GUID, 0x3333}});
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, array, 3));
  EXPECT_EQ(acpi_find_rsdp(), 0x3333u);
}

TEST_F(Rsdp, EfiConfigurationTablesFallBackToAcpi10ThenBios) {
  u64 array = config_tables(false, {{ACPI_TABLE_GUID, 0x2222}});
  efi_loader(EFI32_LOADER_SIGNATURE, system_table(false, array, 1));
  EXPECT_EQ(acpi_find_rsdp(), 0x2222u);

  // With no ACPI entry listed, the search goes on to low memory instead of stopping.
  array = config_tables(false, {{unaccepted_bitmap_table_guid, 0x1111}});
  efi_loader(EFI32_LOADER_SIGNATURE, system_table(false, array, 1));
  put_low(0xe0100, kV0);
  EXPECT_EQ(acpi_find_rsdp(), 0xe0100u);
}

TEST_F(Rsdp, EfiWithoutTablesStopsTheBoot) {
  efi_loader(EFI64_LOADER_SIGNATURE, 0);
  EXPECT_EQ(fatal_of([] { acpi_find_rsdp(); }), "EFI support advertised, but unable to locate system table.");
  // Here the system table exists and counts four entries, but its array address is null.
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, 0, 4));
  EXPECT_EQ(fatal_of([] { acpi_find_rsdp(); }), "EFI config table not found.");
}

}  // namespace
}  // namespace boot::test
