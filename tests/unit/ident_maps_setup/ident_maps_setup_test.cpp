// The decompressor's identity-map set-up: which page tables it keeps, how big
// its pool is, and what it maps first. Page tables and the pool are host
// memory; the "physical" addresses mapped are only numbers in entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "block_cmdline.h"
#include "boot/globals.h"
#include "boot_globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/ident_map.h"
#include "decompressor/ident_maps_setup.h"
#include "decompressor/idt.h"
#include "decompressor/image_head.h"

using namespace boot;

namespace {

constexpr u64 MIB2 = 0x200000;
constexpr u64 ADDR = 0x000ffffffffff000ull;

struct IdentMapsSetup : ::testing::Test {
  u8 *area = nullptr;  // the image's page-table pool
  u64 *loader_top = nullptr;
  boot_params *block = nullptr;
  char *cmdline = nullptr;

  void SetUp() override {
    host::reset_fake_processor();
    reset_paging_globals();
    area = static_cast<u8 *>(std::aligned_alloc(4096, PGTABLE_POOL_SIZE));
    std::memset(area, 0xcc, PGTABLE_POOL_SIZE);  // whatever the BSS held
    loader_top = static_cast<u64 *>(std::aligned_alloc(4096, 4096));
    std::memset(loader_top, 0, 4096);
    block = static_cast<boot_params *>(std::aligned_alloc(4096, sizeof(boot_params)));
    std::memset(block, 0, sizeof(boot_params));
    cmdline = static_cast<char *>(std::aligned_alloc(4096, 4096));
    std::strcpy(cmdline, "quiet");
    test::set_cmdline_address(*block, reinterpret_cast<u64>(cmdline));
    host_pgtable_pool_area = reinterpret_cast<u64>(area);
    host_image_head = 0x3c98000;
    host_image_end = 0x3c98000 + 0xe09000;
    reset_fault_globals();
  }
  void TearDown() override {
    reset_fault_globals();
    std::free(area);
    std::free(loader_top);
    std::free(block);
    std::free(cmdline);
  }
  // The 32-bit entry's tables: level 4 at the pool's start.
  void entry32_tables() {
    std::memset(area, 0, 0x6000);
    auto *l4 = reinterpret_cast<u64 *>(area);
    l4[0] = (reinterpret_cast<u64>(area) + 0x1000) | 7;
    host::fake().cr3 = reinterpret_cast<u64>(area);
  }
  static bool mapped(u64 top, u64 va) {
    u64 *t = reinterpret_cast<u64 *>(top);
    int shift = five_level_paging ? 48 : 39;
    for (int level = five_level_paging ? 5 : 4; level >= 2; level--, shift -= 9) {
      u64 e = t[(va >> shift) & 511];
      if (!(e & 1)) return false;
      if (level == 2) return true;
      t = reinterpret_cast<u64 *>(e & ADDR);
    }
    return false;
  }
};

TEST_F(IdentMapsSetup, KeepsTheThirtyTwoBitEntrysTablesAndTheRestOfThePool) {
  entry32_tables();
  ident_maps_setup(block);
  EXPECT_EQ(top_level_table, reinterpret_cast<u64>(area));
  EXPECT_EQ(pgt_pool.pool_base, reinterpret_cast<u64>(area) + 0x6000);
  EXPECT_EQ(pgt_pool.pool_size, 26 * 4096u);
  EXPECT_EQ(host::fake().cr3, reinterpret_cast<u64>(area));
  EXPECT_EQ(active_boot_params, block);
}

TEST_F(IdentMapsSetup, KeepsThemUnderAFiveLevelTopToo) {
  entry32_tables();
  five_level_paging = 1;
  top_level_shift = 48;
  level4_entries = 512;
  loader_top[0] = reinterpret_cast<u64>(area) | 0x67;
  host::fake().cr3 = reinterpret_cast<u64>(loader_top);
  ident_maps_setup(block);
  EXPECT_EQ(top_level_table, reinterpret_cast<u64>(loader_top));
  EXPECT_EQ(pgt_pool.pool_size, 26 * 4096u);
}

TEST_F(IdentMapsSetup, ALoadersTablesAreReplacedFromTheWholePool) {
  host::fake().cr3 = reinterpret_cast<u64>(loader_top) | 0x18;
  ident_maps_setup(block);
  EXPECT_EQ(top_level_table, reinterpret_cast<u64>(area));  // the pool's first page
  EXPECT_EQ(pgt_pool.pool_base, reinterpret_cast<u64>(area));
  EXPECT_EQ(pgt_pool.pool_size, PGTABLE_POOL_SIZE);
  EXPECT_EQ(host::fake().cr3, reinterpret_cast<u64>(area));
  for (int i = 0; i < 512; i++) ASSERT_EQ(loader_top[i], 0u);  // left alone

  // The image, the block, the command line: 2 MiB pages around each.
  u64 top = top_level_table;
  EXPECT_TRUE(mapped(top, 0x3c98000 & ~(MIB2 - 1)));
  EXPECT_TRUE(mapped(top, 0x3c98000 + 0xe09000 - 1));
  EXPECT_FALSE(mapped(top, 0x3c98000 + 0xe09000 + MIB2));
  EXPECT_TRUE(mapped(top, reinterpret_cast<u64>(block)));
  EXPECT_TRUE(mapped(top, reinterpret_cast<u64>(cmdline) + 2047));
  EXPECT_EQ(ident_map_config.table_flags, 0x63u);
  EXPECT_EQ(ident_map_config.leaf_flags, 0x1e3u);
}

TEST_F(IdentMapsSetup, EncryptionBitLeavesTheAddressMask) {
  encryption_mask = 1ull << 47;
  host::fake().cr3 = reinterpret_cast<u64>(loader_top);
  ident_maps_setup(block);
  EXPECT_EQ(physical_address_mask, 0x000fffffffffffffull & ~(1ull << 47));
  EXPECT_EQ(ident_map_config.table_flags, (1ull << 47) | 0x63);
  EXPECT_EQ(ident_map_config.leaf_flags, (1ull << 47) | 0x1e3);
}

TEST_F(IdentMapsSetup, NoCommandLineStillMapsTheFirstTwoMegabytes) {
  block->hdr.cmd_line_ptr = 0;
  block->ext_cmd_line_ptr = 0;
  host::fake().cr3 = reinterpret_cast<u64>(loader_top);
  ident_maps_setup(block);
  EXPECT_TRUE(mapped(top_level_table, 0));
  EXPECT_FALSE(mapped(top_level_table, MIB2));
}

TEST_F(IdentMapsSetup, SetupDataRecordsAreMappedAndALoopEnds) {
  // Records in host memory, each mapped with the pages its length reaches;
  // the last points back to the first.
  constexpr unsigned N = 3;
  auto *records = static_cast<u8 *>(std::aligned_alloc(MIB2, 4 * MIB2));
  u64 at[N] = {reinterpret_cast<u64>(records) + MIB2 - 8, reinterpret_cast<u64>(records) + 2 * MIB2 + 0x100,
               reinterpret_cast<u64>(records) + 3 * MIB2};
  for (unsigned i = 0; i < N; i++) {
    auto *sd = reinterpret_cast<setup_data *>(at[i]);
    sd->next = at[(i + 1) % N];
    sd->type = 0x1000 + i;
    sd->len = i == 0 ? 0x10 : 0x20;
  }
  block->hdr.setup_data = at[0];
  host::fake().cr3 = reinterpret_cast<u64>(loader_top);
  ident_maps_setup(block);  // returns: the walk is bounded
  // The first record's header ends in its first page, its payload in the next.
  EXPECT_TRUE(mapped(top_level_table, at[0]));
  EXPECT_TRUE(mapped(top_level_table, at[0] + 0x20));
  EXPECT_TRUE(mapped(top_level_table, at[1]));
  EXPECT_TRUE(mapped(top_level_table, at[2]));
  std::free(records);
}

// Until the set-up has its tables in CR3, a page the handler mapped would
// not take effect: it stops. Once they are, it maps on demand again.
TEST_F(IdentMapsSetup, FaultsAreMappedOnceItsTablesAreInForce) {
  constexpr u64 FAULT = 0x140000000;
  for (bool entry32 : {false, true}) {
    if (entry32) {  // a fresh fixture
      TearDown();
      SetUp();
      entry32_tables();
    } else {
      host::fake().cr3 = reinterpret_cast<u64>(loader_top);
    }
    host::fake().cr2 = FAULT;
    exception_frame frame{};
    EXPECT_THROW(boot_page_fault(&frame, 0), host::fatal_stop) << entry32;
    early_fault_report_started = 0;
    ident_maps_setup(block);
    EXPECT_FALSE(mapped(top_level_table, FAULT)) << entry32;
    boot_page_fault(&frame, 0);
    EXPECT_TRUE(mapped(top_level_table, FAULT)) << entry32;
  }
}

}  // namespace
