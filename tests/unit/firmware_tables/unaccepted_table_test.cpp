// The decompressor's search for the unaccepted-memory table a UEFI loader
// left among its configuration tables.
#include "fixture.h"

namespace boot::test {
namespace {

class EfiTables : public FirmwareTables {};

constexpr efi_guid kOther = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

TEST_F(EfiTables, UnacceptedTable) {
  EXPECT_FALSE(unaccepted_table_locate()) << "no EFI loader";
  EXPECT_EQ(console->text(), "");

  efi_loader(EFI64_LOADER_SIGNATURE, 0);
  EXPECT_FALSE(unaccepted_table_locate());
  EXPECT_EQ(console->text(), console_capture::warnings({"EFI config table not found."}));

  u64 table = mem.alloc(64);
  u64 array = config_tables(true, {{kOther, 0x1000}, {unaccepted_bitmap_table_guid, table}});
  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, array, 1));
  EXPECT_FALSE(unaccepted_table_locate()) << "not among the entries counted";
  EXPECT_EQ(unaccepted_table_ptr, nullptr);

  efi_loader(EFI64_LOADER_SIGNATURE, system_table(true, array, 2));
  *(u32 *)table = 2;
  EXPECT_EQ(fatal_of([] { unaccepted_table_locate(); }), "Unknown version of unaccepted memory table\n");
  *(u32 *)table = 1;
  // Its unit 0: the geometry of a table found is checked beyond its version.
  EXPECT_EQ(fatal_of([] { unaccepted_table_locate(); }), "Invalid unaccepted memory table\n");
  EXPECT_EQ(unaccepted_table_ptr, nullptr);
  *(u32 *)(table + 4) = 0x200000;
  EXPECT_TRUE(unaccepted_table_locate());
  EXPECT_EQ(unaccepted_table_ptr, (void *)table);
}

}  // namespace
}  // namespace boot::test
