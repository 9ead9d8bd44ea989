// The identity-map builder over page tables in host memory, read back by a
// walker of our own.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/ident_map.h"

using namespace boot;

namespace {

constexpr u64 MIB2 = 0x200000, GIB = 0x40000000;
// Bits 12 to 51 hold the address. The encryption bit can fall among them, which is why address_of
// removes it separately.
constexpr u64 ADDR_MASK = 0x000ffffffffff000ull;

struct walk_result {
  u64 leaf;       // the entry that maps the address
  int level;      // 2 for a 2 MiB page, 1 for a 4 KiB page, 3 for 1 GiB
  std::vector<u64> path;  // every entry passed, top first
};

// The encryption bit sits among the address bits; it is no part of one.
u64 address_of(u64 entry) { return entry & ADDR_MASK & ~encryption_mask; }
// Whatever address_of drops counts as a flag, so the encryption bit shows up here together with
// the low 12 bits and those above bit 51.
u64 flags_of(u64 entry) { return entry & ~address_of(entry); }
// Tables lie in host memory under their own addresses, so an entry's address can be used directly
// as a pointer.
u64 *table(u64 entry) { return reinterpret_cast<u64 *>(address_of(entry)); }

// A walker that knows nothing of the builder: the processor's rules.
std::optional<walk_result> walk(u64 top, u64 va, bool five_level) {
  walk_result r;
  u64 *t = reinterpret_cast<u64 *>(top);
  int shift = five_level ? 48 : 39;
  // Each level takes 9 bits of the address: with four levels the shifts are 39, 30, 21 and 12.
  for (int level = five_level ? 5 : 4; level >= 1; level--, shift -= 9) {
    u64 e = t[(va >> shift) & 511];
    r.path.push_back(e);
    if (!(e & PTE_PRESENT)) return std::nullopt;
    // A level 1 entry is always a leaf. The large-page bit ends the walk only at levels 2 and 3,
    // because no larger leaf exists above them.
    if (level == 1 || ((level == 2 || level == 3) && (e & PTE_LARGE))) {
      r.leaf = e;
      r.level = level;
      return r;
    }
    t = table(e);
  }
  return std::nullopt;
}

// The first page of pool_mem is the top-level table and the pool starts right behind it. A test
// that changes the depth, the flags or the encryption mask must do so after SetUp, which resets
// them all.
struct IdentMap : ::testing::Test {
  static constexpr unsigned POOL_PAGES = 32;
  void *pool_mem = nullptr;
  u64 top = 0;

  void SetUp() override {
    host::reset_fake_processor();
    encryption_mask = 0;
    physical_address_mask = 0x000fffffffffffffull;
    set_depth(false);
    // Tables must be page-aligned because the low 12 bits of an entry hold flags. Zeroing the
    // memory makes every entry absent at the start.
    pool_mem = std::aligned_alloc(4096, (POOL_PAGES + 1) * 4096);
    std::memset(pool_mem, 0, (POOL_PAGES + 1) * 4096);
    top = reinterpret_cast<u64>(pool_mem);
    use_pool(POOL_PAGES);
  }
  void TearDown() override { std::free(pool_mem); }

  void set_depth(bool five) {
    five_level_paging = five;
    top_level_shift = five ? 48 : 39;
    // With four levels the fifth is folded away, leaving a single level-4 entry per top slot.
    level4_entries = five ? 512 : 1;
  }
  // This also clears the whole configuration, so settings such as virt_offset have to be made
  // afterwards. It does not clear pages already used.
  void use_pool(unsigned pages) {
    pgt_pool = {top + 4096, pages * 4096ull, 0};
    ident_map_config = {};
    ident_map_config.alloc_page = pgt_pool_take;
    ident_map_config.alloc_context = &pgt_pool;
    // The leaf flags are those of the table entries plus the page-size and global bits.
    ident_map_config.leaf_flags = 0x1e3;
    ident_map_config.table_flags = 0x63;
    top_level_table = top;
  }
  int map(u64 start, u64 end) {
    return kernel_ident_mapping_init(&ident_map_config, reinterpret_cast<u64 *>(top), start, end);
  }
  bool mapped(u64 va) { return walk(top, va, five_level_paging).has_value(); }
  // The top-level table is not counted, as it does not come from the pool.
  unsigned pages_used() const { return pgt_pool.pool_used / 4096; }
};

TEST_F(IdentMap, RangeIsWidenedToWholeTwoMegabytePages) {
  // The range 0x1ff000 to 0x201000 touches two large pages and so becomes 0 to 0x400000.
  ident_map_range(MIB2 - 0x1000, MIB2 + 0x1000);
  EXPECT_TRUE(mapped(0));
  EXPECT_TRUE(mapped(MIB2 - 1));
  EXPECT_TRUE(mapped(MIB2));
  EXPECT_TRUE(mapped(2 * MIB2 - 1));
  EXPECT_FALSE(mapped(2 * MIB2));
  auto w = walk(top, MIB2 + 0x1234, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 2);
  EXPECT_EQ(w->leaf, MIB2 | 0x1e3);
}

TEST_F(IdentMap, EmptyOrInvertedRangesMapNothing) {
  EXPECT_EQ(map(0x5000000, 0x5000000), 0);
  EXPECT_EQ(map(0x6000000, 0x5000000), 0);
  // The address is a multiple of 2 MiB, so widening leaves the range empty.
  ident_map_range(0x5000000, 0x5000000);
  EXPECT_EQ(pages_used(), 0u);
  EXPECT_FALSE(mapped(0x5000000));
}

TEST_F(IdentMap, MappingAgainTakesNoPageAndChangesNoEntry) {
  ASSERT_EQ(map(0x1000000, 0x5000000), 0);
  unsigned used = pages_used();
  // The snapshot takes one page more than were used, to include the top-level table in front of
  // the pool.
  std::vector<u8> before(reinterpret_cast<u8 *>(top), reinterpret_cast<u8 *>(top) + (used + 1) * 4096);
  ASSERT_EQ(map(0x1200000, 0x3000000), 0);
  EXPECT_EQ(pages_used(), used);
  EXPECT_EQ(0, std::memcmp(before.data(), reinterpret_cast<u8 *>(top), before.size()));
}

TEST_F(IdentMap, ExistingEntriesStayAsTheyAre) {
  // A level-2 entry with only the global bit, or a leaf of another address,
  // is somebody's and is left alone.
  ASSERT_EQ(map(0, MIB2), 0);
  // The first mapping has created the tables, so this can go from the top entry through level 3 to
  // the level-2 table that the next call will meet again.
  u64 *l2 = table(table(reinterpret_cast<u64 *>(top)[0])[0]);
  l2[1] = PTE_GLOBAL;
  l2[2] = 0x7000000 | 0x83;
  ASSERT_EQ(map(0, 4 * MIB2), 0);
  EXPECT_EQ(l2[1], PTE_GLOBAL);
  EXPECT_EQ(l2[2], 0x7000000u | 0x83);
  // Only the empty slot is filled. Slot 1 shows that an entry need not be present to count as
  // taken: being nonzero is enough.
  EXPECT_EQ(l2[3], 3 * MIB2 | 0x1e3);
}

TEST_F(IdentMap, PoolRunsOutAfterItsLastPage) {
  use_pool(26);
  // The first gigabyte needs a level-3 and a level-2 table, each further one
  // a level-2 table: 25 gigabytes take the 26 pages.
  for (u64 g = 0; g < 25; g++) ASSERT_EQ(map(g * GIB, g * GIB + MIB2), 0) << g;
  EXPECT_EQ(pages_used(), 26u);
  EXPECT_EQ(pgt_pool_take(&pgt_pool), nullptr);
  // The result is -12, the kernel's ENOMEM. ident_map_range returns no status, so there the same
  // failure becomes a fatal stop, which the fake processor throws as an exception.
  EXPECT_EQ(map(25 * GIB, 25 * GIB + MIB2), -12);
  try {
    ident_map_range(26 * GIB, 26 * GIB + 1);
    FAIL() << "no stop";
  } catch (const host::fatal_stop &stop) {
    EXPECT_NE(stop.message.find("Error: kernel_ident_mapping_init() failed\n"), std::string::npos);
  }
}

TEST_F(IdentMap, PoolHandsOutConsecutivePagesUntilItsSize) {
  // No memory is set up at these addresses, so taking a page must only work out its address and
  // never touch it.
  struct pgt_pool pool = {0x100000, 3 * 4096, 0};
  EXPECT_EQ(pgt_pool_take(&pool), reinterpret_cast<void *>(0x100000));
  EXPECT_EQ(pgt_pool_take(&pool), reinterpret_cast<void *>(0x101000));
  EXPECT_EQ(pgt_pool_take(&pool), reinterpret_cast<void *>(0x102000));
  EXPECT_EQ(pgt_pool_take(&pool), nullptr);
  EXPECT_EQ(pool.pool_used, 3 * 4096u);
}

TEST_F(IdentMap, UpperLevelMarkOnlyAboveLevelThree) {
  struct depth_case {
    bool five;
    u64 va;
  };
  for (auto c : {depth_case{false, 0x1000000}, depth_case{false, (1ull << 39) * 3 + GIB * 5},
                 depth_case{true, 0x1000000}, depth_case{true, (1ull << 48) * 2 + (1ull << 39) * 7 + GIB}}) {
    SCOPED_TRACE(c.va);
    // Each case needs empty tables and an unused pool. The depth is set last because SetUp goes
    // back to four levels.
    TearDown();
    SetUp();
    set_depth(c.five);
    ASSERT_EQ(map(c.va, c.va + MIB2), 0);
    auto w = walk(top, c.va, c.five);
    ASSERT_TRUE(w);
    size_t upper = c.five ? 2 : 1;
    // The path holds the marked upper entries, then one level-3 entry and the level-2 leaf: three
    // entries with four levels, four with five.
    ASSERT_EQ(w->path.size(), upper + 2);
    for (size_t i = 0; i < upper; i++) EXPECT_TRUE(w->path[i] & PTE_UPPER_MARK) << i;
    EXPECT_FALSE(w->path[upper] & PTE_UPPER_MARK);      // level 3 entry
    EXPECT_FALSE(w->leaf & PTE_UPPER_MARK);             // level 2 leaf
    EXPECT_EQ(address_of(w->leaf), c.va);
  }
}

TEST_F(IdentMap, FiveLevelIndexBitsSelectTheTopEntry) {
  set_depth(true);
  // The factors are the table indexes from the top down: 3, 5, 7 and 9.
  u64 va = (1ull << 48) * 3 + (1ull << 39) * 5 + GIB * 7 + MIB2 * 9;
  ASSERT_EQ(map(va, va + MIB2), 0);
  u64 *t5 = reinterpret_cast<u64 *>(top);
  for (int i = 0; i < 512; i++) EXPECT_EQ(t5[i] != 0, i == 3) << i;
  u64 *t4 = table(t5[3]);
  for (int i = 0; i < 512; i++) EXPECT_EQ(t4[i] != 0, i == 5) << i;
  u64 *t3 = table(t4[5]);
  EXPECT_NE(t3[7], 0u);
  EXPECT_EQ(table(t3[7])[9], va | 0x1e3);
}

TEST_F(IdentMap, FourLevelUsesOneLevelFourEntryPerTopSlot) {
  u64 va = (1ull << 39) * 300 + MIB2;
  ASSERT_EQ(map(va, va + MIB2), 0);
  u64 *t4 = reinterpret_cast<u64 *>(top);
  for (int i = 0; i < 512; i++) EXPECT_EQ(t4[i] != 0, i == 300) << i;
}

TEST_F(IdentMap, RangeAcrossLevelBoundariesIsComplete) {
  // The range starts two large pages below 512 GiB and ends two large pages after the following
  // gigabyte. It crosses a top-level slot and a level-3 slot, so a builder that stopped at the end
  // of one table would leave a gap.
  u64 start = (1ull << 39) - 2 * MIB2, end = (1ull << 39) + GIB + 2 * MIB2;
  ASSERT_EQ(map(start, end), 0);
  for (u64 va = start; va < end; va += MIB2) ASSERT_TRUE(mapped(va)) << std::hex << va;
  EXPECT_FALSE(mapped(end));
  EXPECT_FALSE(mapped(start - MIB2));
}

TEST_F(IdentMap, FlagsOfTablesAndLeaves) {
  struct flag_case {
    u64 enc, table_flags_in, expect_table;
  };
  // Zero table flags ask the builder for its default, 0x63 with the encryption bit added, which it
  // stores back in the configuration. Nonzero flags such as 0x7 are kept.
  for (auto c : {flag_case{0, 0, 0x63}, flag_case{1ull << 47, 0, (1ull << 47) | 0x63}, flag_case{0, 0x7, 0x7}}) {
    TearDown();
    SetUp();
    // This must follow SetUp, which clears the mask. The walker needs it too, or it would take bit
    // 47 for part of a table's address.
    encryption_mask = c.enc;
    ident_map_config.table_flags = c.table_flags_in;
    ident_map_config.leaf_flags = c.enc | 0x1e3;
    ASSERT_EQ(map(0x3000000, 0x3200000), 0);
    EXPECT_EQ(ident_map_config.table_flags, c.expect_table);
    auto w = walk(top, 0x3000000, false);
    ASSERT_TRUE(w);
    EXPECT_EQ(flags_of(w->path[0]), c.expect_table | PTE_UPPER_MARK);
    EXPECT_EQ(flags_of(w->path[1]), c.expect_table);
    EXPECT_EQ(w->leaf, 0x3000000 | c.enc | 0x1e3);
  }
}

TEST_F(IdentMap, VirtualOffsetAndGigabyteLeaves) {
  ident_map_config.virt_offset = 0x8000000000ull;  // 512 GiB up
  ident_map_config.allow_1g_leaves = 1;
  ASSERT_EQ(map(GIB - MIB2, 3 * GIB), 0);
  // The partial first gigabyte gets 2 MiB pages, the whole ones 1 GiB leaves.
  auto w = walk(top, 0x8000000000ull + GIB - MIB2, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 2);
  // The leaf holds the physical address, which is the virtual one less the offset.
  EXPECT_EQ(w->leaf, (GIB - MIB2) | 0x1e3);
  w = walk(top, 0x8000000000ull + 2 * GIB + 0x1234, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 3);
  EXPECT_EQ(w->leaf, 2 * GIB | 0x1e3);
  // Only the shifted addresses are mapped, not the physical ones themselves.
  EXPECT_FALSE(mapped(GIB));
}

// page_attr_update works on real host memory: the page it changes must be
// readable, and the tables map it at its own address.
struct PageAttr : IdentMap {
  u8 *region = nullptr;
  u64 base = 0;
  void SetUp() override {
    IdentMap::SetUp();
    void *p = mmap(nullptr, 4 * MIB2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    region = static_cast<u8 *>(p);
    // Rounding up finds an aligned 2 MiB page inside the 8 MiB region: 0x7f0000123000 becomes
    // 0x7f0000200000. At most 2 MiB is lost, so the mapped page always fits.
    base = (reinterpret_cast<u64>(p) + MIB2 - 1) & ~(MIB2 - 1);
    encryption_mask = 1ull << 51;
    // The encryption bit must not count as an address bit, or clearing it would change which page
    // an entry names.
    physical_address_mask = 0x000fffffffffffffull & ~encryption_mask;
    ident_map_config.leaf_flags = encryption_mask | 0x1e3;
    ident_map_config.table_flags = encryption_mask | 0x63;
    ASSERT_EQ(map(base, base + MIB2), 0);
  }
  void TearDown() override {
    munmap(region, 4 * MIB2);
    IdentMap::TearDown();
  }
  // The address must be mapped by a present entry, since the result of the walk is used without a
  // check.
  u64 entry(u64 va) { return walk(top, va, false)->leaf; }
};

TEST_F(PageAttr, EncryptionClearSplitsOnceAndFlushesFirst) {
  u64 page = base + 5 * 0x1000;
  unsigned used = pages_used();
  ASSERT_EQ(page_enc_clear(page + 0x123), 0);
  // The split costs one page, for the level-1 table that replaces the 2 MiB leaf.
  EXPECT_EQ(pages_used(), used + 1);
  auto w = walk(top, page, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 1);
  EXPECT_EQ(w->leaf, page | 0x163);  // encryption bit gone, no page-size bit
  // The neighbours keep the encryption bit. Like the changed page they lose 0x80, which turns
  // 0x1e3 into 0x163, because that bit does not mean page size at level 1.
  EXPECT_EQ(entry(page + 0x1000), (page + 0x1000) | encryption_mask | 0x163);
  EXPECT_EQ(flags_of(w->path[2]), encryption_mask | 0x63);  // the level-2 entry now points to a table
  EXPECT_EQ(host::fake().mfences, 1u);
  // A 4 KiB page has 64 cache lines of 64 bytes, and the flush starts at the page's first byte
  // although the call named an address inside it.
  ASSERT_EQ(host::fake().clflushed.size(), 64u);
  for (unsigned i = 0; i < 64; i++) EXPECT_EQ(host::fake().clflushed[i], page + 64 * i);
  EXPECT_EQ(host::fake().cr3, top);

  // Another page of the same 2 MiB finds the 4 KiB table.
  ASSERT_EQ(page_enc_set(page + 0x3000), 0);
  EXPECT_EQ(pages_used(), used + 1);
  EXPECT_EQ(entry(page + 0x3000), (page + 0x3000) | encryption_mask | 0x163);
  ASSERT_EQ(page_enc_set(page), 0);
  EXPECT_EQ(entry(page), page | encryption_mask | 0x163);
}

TEST_F(PageAttr, PresentClearNeitherFlushesNorSplitsTwice) {
  u64 page = base + 0x7000;
  ASSERT_EQ(page_present_clear(page), 0);
  EXPECT_EQ(host::fake().mfences, 0u);
  EXPECT_TRUE(host::fake().clflushed.empty());
  // The walker stops at the now absent entry.
  auto w = walk(top, page, false);
  EXPECT_FALSE(w);
  // A walk to the page itself now yields nothing, so the level-1 table is reached through its
  // still present neighbour, whose path holds the level-2 entry at index 2.
  u64 *l1 = table(walk(top, page + 0x1000, false)->path[2]);
  // The base is 2 MiB aligned, so offset 0x7000 is entry 7. Only the present bit goes, from 0x163
  // to 0x162, and the address and encryption bit remain.
  EXPECT_EQ(l1[7], page | encryption_mask | 0x162);
  EXPECT_EQ(host::fake().cr3_writes.size(), 2u);  // after the split, after the change
}

TEST_F(PageAttr, SplitWithoutAPageLeft) {
  // Marking the pool as used up makes the split fail. The 2 MiB leaf must then stay whole, as a
  // half-done split would lose the mapping.
  pgt_pool.pool_used = pgt_pool.pool_size;
  u64 before = entry(base);
  EXPECT_EQ(page_enc_clear(base), -12);
  EXPECT_EQ(entry(base), before);
}

}  // namespace
