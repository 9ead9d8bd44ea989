/*
 * Checks how the EFI configuration tables are found from the boot parameters. The loader signature
 * selects the 64-bit or 32-bit layout, efi_config_tables_locate() yields the array's address and
 * count from the system table or a setup_data record, and efi_config_table_by_guid() walks such an
 * array. The tests build these structures at real addresses and point bp at them, so the signature
 * and the memory must be in place before a lookup.
 */
#include "firmware_tables_fixture.h"

namespace boot::test {
namespace {

class EfiTables : public FirmwareTables {};

constexpr efi_guid kOther = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Kinds 0 and 1 are the 64-bit and 32-bit loaders; other signatures, zero included, give 2.
TEST_F(EfiTables, LoaderKindBySignature) {
  struct {
    u32 signature;
    int kind;
  } cases[] = {{EFI64_LOADER_SIGNATURE, 0}, {EFI32_LOADER_SIGNATURE, 1}, {0, 2}, {0x34364c46, 2}, {0x3436, 2}};
  for (auto c : cases) {
    bp->efi_info.efi_loader_signature = c.signature;
    EXPECT_EQ(efi_loader_kind(bp), c.kind) << std::hex << c.signature;
  }
}

TEST_F(EfiTables, LocateRejectsWhatItCannotRead) {
  u64 table;
  u32 count;
  u64 st = system_table(true, 0x1234, 2);
  // The loader is valid for the two null-pointer calls, so the missing output is the sole reason
  // for -22. The later calls pass good outputs and break the table address, then the signature.
  efi_loader(EFI64_LOADER_SIGNATURE, st);
  EXPECT_EQ(efi_config_tables_locate(bp, nullptr, &count), -22);
  EXPECT_EQ(efi_config_tables_locate(bp, &table, nullptr), -22);
  efi_loader(EFI64_LOADER_SIGNATURE, 0);
  EXPECT_EQ(efi_config_tables_locate(bp, &table, &count), -22);
  efi_loader(0x12345678, st);
  EXPECT_EQ(efi_config_tables_locate(bp, &table, &count), -22);
}

TEST_F(EfiTables, LocateReadsEitherWordSize) {
  u64 table = 0;
  u32 count = 0;
  // The address needs more than 32 bits, so reading it at the 32-bit width would show.
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, 0x123456789a, 7));
  ASSERT_EQ(efi_config_tables_locate(bp, &table, &count), 0);
  EXPECT_EQ(table, 0x123456789au);
  EXPECT_EQ(count, 7u);

  efi_loader(EFI32_LOADER_SIGNATURE, system_table(false, 0x9abc0, 3));
  ASSERT_EQ(efi_config_tables_locate(bp, &table, &count), 0);
  EXPECT_EQ(table, 0x9abc0u);
  EXPECT_EQ(count, 3u);
}

// The 32-bit layout limits the table's fields, not where the table lies. The low half of
// 0x6200000000 is 0, so dropping the high half would look like a missing system table and fail
// with -22.
TEST_F(EfiTables, ThirtyTwoBitTableAboveFourGiB) {
  phys_arena high(0x6200000000, 0x10000);
  u64 st = high.alloc(0x78);
  u32 count = 5, array = 0x1000;
  // In the 32-bit system table the entry count is at 0x40 and the array's address right behind it
  // at 0x44.
  std::memcpy((void *)(st + 0x40), &count, 4);
  std::memcpy((void *)(st + 0x44), &array, 4);
  efi_loader(EFI32_LOADER_SIGNATURE, st);
  EXPECT_EQ(efi_system_table_address(bp), 0x6200000000u);
  u64 table = 0;
  u32 n = 0;
  ASSERT_EQ(efi_config_tables_locate(bp, &table, &n), 0);
  EXPECT_EQ(table, 0x1000u);
  EXPECT_EQ(n, 5u);
}

TEST_F(EfiTables, SetupDataRecordOverridesTheArray) {
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, 0x5000, 9));
  auto efi_record = [](u64 tables) {
    std::vector<u8> payload(40, 0);
    std::memcpy(&payload[16], &tables, 8);
    return payload;
  };
  add_setup_data(SETUP_TYPE_PCI_ROM, efi_record(0x7777));  // other types are not looked at
  add_setup_data(SETUP_TYPE_EFI, efi_record(0x6000));
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_tables_locate(bp, &table, &count), 0);
  EXPECT_EQ(table, 0x6000u);
  // The record replaces just the address; the count still comes from the system table.
  EXPECT_EQ(count, 9u);

  // A first EFI record without tables means the system table's; later ones are not read.
  bp->hdr.setup_data = 0;
  add_setup_data(SETUP_TYPE_EFI, efi_record(0));
  add_setup_data(SETUP_TYPE_EFI, efi_record(0x6000));
  ASSERT_EQ(efi_config_tables_locate(bp, &table, &count), 0);
  EXPECT_EQ(table, 0x5000u);
}

// The array's address lies at payload bytes 16 to 23: a first EFI record
// whose len stops short of them names no array, whatever lies past its end,
// and the system table's is used; later EFI records are still not read.
TEST_F(EfiTables, SetupDataRecordTooShortForTheArrayMeansTheSystemTables) {
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, 0x5000, 9));
  std::vector<u8> payload(40, 0);
  u64 loaders_array = 0x6000;
  std::memcpy(&payload[16], &loaders_array, 8);
  struct {
    u32 len;
    u64 table;
  } cases[] = {{0, 0x5000}, {16, 0x5000}, {23, 0x5000}, {24, 0x6000}, {40, 0x6000}};
  for (auto c : cases) {
    // Emptying the list makes this case's record the first EFI record again.
    bp->hdr.setup_data = 0;
    // The full payload is passed with a separate len, so the address is present even when len
    // excludes it. It takes bytes 16 to 23, so 23 is one byte short and 24 is the first length
    // that counts.
    append_setup_data(bp, mem, SETUP_TYPE_EFI, payload, c.len);
    // This complete second record is a trap: reading on past a short first one would return 0x6000
    // instead of 0x5000.
    add_setup_data(SETUP_TYPE_EFI, payload);
    u64 table = 0;
    u32 count = 0;
    ASSERT_EQ(efi_config_tables_locate(bp, &table, &count), 0) << "len " << c.len;
    EXPECT_EQ(table, c.table) << "len " << c.len;
    EXPECT_EQ(count, 9u);
  }
}

// Of the two matching 64-bit entries the first wins, and a count of 1 stops before it at index 1.
// A matching entry with address 0 gives the same result as no match. The cases without a count or
// loader ask for the first entry's GUID, so only the count or signature can explain their 0.
TEST_F(EfiTables, LookupByGuid) {
  u64 wide = config_tables(true, {{kOther, 0x1000}, {ACPI_20_TABLE_GUID, 0x123456789a}, {ACPI_20_TABLE_GUID, 0x3000},
                                  {ACPI_TABLE_GUID, 0}});
  u64 narrow = config_tables(false, {{kOther, 0x1000}, {ACPI_20_TABLE_GUID, 0x2000}});
  struct {
    const char *name;
    u32 signature;
    u64 table;
    u32 count;
    const efi_guid &guid;
    u64 expected;
  } cases[] = {
      {"64-bit first match", EFI64_LOADER_SIGNATURE, wide, 4, ACPI_20_TABLE_GUID, 0x123456789a},
      {"64-bit count limits", EFI64_LOADER_SIGNATURE, wide, 1, ACPI_20_TABLE_GUID, 0},
      {"zero address", EFI64_LOADER_SIGNATURE, wide, 4, ACPI_TABLE_GUID, 0},
      {"absent", EFI64_LOADER_SIGNATURE, wide, 4, unaccepted_bitmap_table_guid, 0},
      {"32-bit entries", EFI32_LOADER_SIGNATURE, narrow, 2, ACPI_20_TABLE_GUID, 0x2000},
      {"no count", EFI32_LOADER_SIGNATURE, narrow, 0, kOther, 0},
      {"no loader", 0, wide, 4, kOther, 0},
  };
  for (const auto &c : cases) {
    bp->efi_info.efi_loader_signature = c.signature;
    EXPECT_EQ(efi_config_table_by_guid(bp, c.table, c.count, c.guid), c.expected) << c.name;
  }
}

// The count and the array's address are the loader's word: the walk stops
// at the cap, and an array past physical memory is not read at all.
TEST_F(EfiTables, LookupReadsNoFurtherThanTheCapAllows) {
  constexpr u64 kFull = 0x31000000;
  phys_arena full(kFull, EFI_CONFIG_TABLE_MAX_ENTRIES * 24);  // nothing mapped behind it
  bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  // The arena holds exactly the capped number of 24-byte entries, so a walk that trusted the count
  // 0xffffffff would run into unmapped memory and crash.
  EXPECT_EQ(efi_config_table_by_guid(bp, kFull, 0xffffffff, kOther), 0u) << "absent from a full array";
  u64 last = kFull + (EFI_CONFIG_TABLE_MAX_ENTRIES - 1) * 24;
  // An entry is a 16-byte GUID followed by the 8-byte table address.
  std::memcpy((void *)last, kOther.b, 16);
  u64 found = 0x4000;
  std::memcpy((void *)(last + 16), &found, 8);
  EXPECT_EQ(efi_config_table_by_guid(bp, kFull, 0xffffffff, kOther), found) << "the last entry the cap allows";
  // Two entries take 48 bytes. From 2^52 - 24 the second starts at 2^52, past physical memory;
  // from 2^64 - 24 the end wraps round to 24, so comparing a wrapped end with the limit would let
  // it through.
  for (u64 table : {(1ull << 52) - 24, ~0ull - 23}) {
    EXPECT_EQ(efi_config_table_by_guid(bp, table, 2, kOther), 0u) << std::hex << table;
  }
}

}  // namespace
}  // namespace boot::test
