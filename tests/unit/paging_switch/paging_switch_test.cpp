// The paging-level switch: the decision, the low-memory area it borrows, and
// the switch itself up to the blob's call (which only a processor can run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "block_cmdline.h"
#include "boot/globals.h"
#include "boot_globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/ident_map.h"
#include "decompressor/paging_switch.h"
#include "lib/low_memory.h"

using namespace boot;

namespace {

struct PagingSwitch : ::testing::Test {
  // One MiB that the tested code reaches as low memory through host_low_memory, so an index here
  // is a physical address.
  std::vector<u8> low = std::vector<u8>(0x100000);
  boot_params block{};
  char cmdline[64] = "";

  // Table-driven tests call this again for each case. It leaves low and most of the block as they
  // were, so a case must set the BIOS data area, map and signature it depends on.
  void SetUp() override {
    host::reset_fake_processor();
    host_low_memory = low.data();
    host_trampoline_hook = nullptr;
    reset_paging_globals();
    set_command_line("");
    active_boot_params = &block;
  }
  // The text must fit in 64 bytes with its terminator. The block refers to this buffer by address,
  // so the fixture must outlive its use.
  void set_command_line(const char *text) {
    std::strcpy(cmdline, text);
    test::set_cmdline_address(block, reinterpret_cast<u64>(cmdline));
  }
  void processor(u32 max_leaf, bool la57) {
    host::fake().set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    // Bit 16 of ECX in leaf 7 reports five-level paging.
    host::fake().set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
  }
  // Base memory is in KiB at 0x413, and the EBDA is a real-mode segment at 0x40e: 0x9fc0 means
  // address 0x9fc00, which is 639 KiB.
  void bda(u16 base_kb, u16 ebda_segment) {
    std::memcpy(&low[0x413], &base_kb, 2);
    std::memcpy(&low[0x40e], &ebda_segment, 2);
  }
  void e820(std::initializer_list<boot_e820_entry> entries) {
    block.e820_entries = 0;
    for (auto e : entries) block.e820_table[block.e820_entries++] = e;
  }
};

TEST_F(PagingSwitch, FiveLevelWish) {
  struct wish_case {
    u32 max_leaf;
    bool la57;
    const char *cmdline;  // null: the block has no command line
    bool wanted;
  };
  // With a highest leaf of 6, leaf 7 must not be believed even though it has the bit set. The
  // option counts only as a bare word, so "no5lvl=1" does not turn five levels off.
  for (auto c : {wish_case{7, true, "", true}, wish_case{0xd, true, "quiet", true}, wish_case{6, true, "", false},
                 wish_case{7, false, "", false}, wish_case{7, true, "no5lvl", false},
                 wish_case{7, true, "console=ttyS0 no5lvl quiet", false}, wish_case{7, true, "no5lvl=1", true},
                 wish_case{7, true, nullptr, false}}) {
    SetUp();
    processor(c.max_leaf, c.la57);
    if (c.cmdline) {
      set_command_line(c.cmdline);
    } else {
      // The address is split over two fields, and both must be zero for the block to have no
      // command line.
      block.hdr.cmd_line_ptr = 0;
      block.ext_cmd_line_ptr = 0;
    }
    EXPECT_EQ(five_level_wanted(), c.wanted) << c.max_leaf << c.la57 << (c.cmdline ? c.cmdline : "(none)");
  }
}

// The area is two pages ending at the limit or at the end of a usable entry, aligned down. An EBDA
// at 0x95800 gives 0x95000 - 0x2000 = 0x93000; an entry ending at 0x13800 gives 0x11000.
TEST_F(PagingSwitch, AreaBelowTheLowMemoryLimit) {
  struct area_case {
    const char *what;
    u32 loader_signature;
    u16 base_kb, ebda_segment;
    std::vector<boot_e820_entry> map;
    u64 area;
  };
  const boot_e820_entry usable_low{0x8000, 0x9f000 - 0x8000, 1};
  std::vector<area_case> cases = {
      {"highest usable entry ends at the limit", 0, 639, 0x9fc0, {{0, 0x1000, 1}, usable_low, {0x100000, 0x1000000, 1}}, 0x9d000},
      {"EFI loader ignores the BIOS data area", EFI64_LOADER_SIGNATURE, 100, 0x3000, {usable_low}, 0x9d000},
      {"EL32 too", EFI32_LOADER_SIGNATURE, 100, 0x3000, {usable_low}, 0x9d000},
      {"base memory below 128 KiB is not believed", 0, 0x20, 0, {usable_low}, 0x9d000},
      {"EBDA above base memory is ignored", 0, 639, 0x9fc0, {}, 0x9d000},
      {"EBDA below base memory sets the limit", 0, 600, 0x9580, {usable_low}, 0x93000},
      {"no usable entry: just below the limit", 0, 600, 0x9580, {{0, 0x9f000, 2}}, 0x93000},
      {"entry too small is passed over", 0, 639, 0, {{0x10000, 0x10000, 1}, {0x9e000, 0x1000, 1}}, 0x1e000},
      {"entry above the limit is passed over", 0, 639, 0, {{0x10000, 0x10000, 1}, {0xa0000, 0x60000, 1}}, 0x1e000},
      {"end below 8 KiB wraps: fallback", 0, 639, 0, {{0, 0x1000, 1}}, 0x9d000},
      {"unaligned end is aligned down", 0, 639, 0, {{0x10000, 0x3800, 1}}, 0x11000},
  };
  for (const auto &c : cases) {
    SetUp();
    block.efi_info.efi_loader_signature = c.loader_signature;
    bda(c.base_kb, c.ebda_segment);
    // Resets the entry count first, because the loop below appends and SetUp does not empty the
    // map.
    e820({});
    for (auto e : c.map) block.e820_table[block.e820_entries++] = e;
    EXPECT_EQ(trampoline_area_place(&block), c.area) << c.what;
  }
}

TEST_F(PagingSwitch, EntryCountAbove128ReadsOnly128) {
  bda(639, 0);
  block.e820_entries = 200;
  for (auto &e : block.e820_table) e = {0x40000, 0x10000, 2};
  // Index 127 is the last entry that may be read and the only usable one, so the result 0x30000 -
  // 0x2000 shows that the scan reaches it despite a count of 200.
  block.e820_table[127] = {0x20000, 0x10000, 1};
  EXPECT_EQ(trampoline_area_place(&block), 0x2e000u);
}

TEST_F(PagingSwitch, NothingHappensAtTheWantedDepth) {
  struct same_case {
    bool la57_cpu, la57_on;
    u32 five, shift, entries;
  };
  for (auto c : {same_case{false, false, 0, 39, 1}, same_case{true, true, 1, 48, 512}}) {
    SetUp();
    processor(7, c.la57_cpu);
    // 0x1000 is the five-level bit of CR4 and 0x20 is PAE, so the processor already runs at the
    // depth its CPUID asks for.
    host::fake().cr4 = c.la57_on ? 0x1020 : 0x20;
    bool called = false;
    // The hook is a plain function pointer, so its lambda cannot capture the local; the static
    // pointer is set anew for each case.
    static bool *flag;
    flag = &called;
    host_trampoline_hook = [](u64, u64) { *flag = true; };
    std::vector<u8> before = low;
    // A top page of 0 will do here because no table is to be written or loaded.
    paging_level_setup(&block, 0);
    EXPECT_FALSE(called);
    EXPECT_EQ(five_level_paging, c.five);
    EXPECT_EQ(top_level_shift, c.shift);
    EXPECT_EQ(level4_entries, c.entries);
    EXPECT_TRUE(low == before);
    EXPECT_TRUE(host::fake().cr3_writes.empty());
  }
}

// What the blob would see when it runs.
struct seen_t {
  u64 code, table;
  std::vector<u8> area;
} seen;

void record_blob_call(u64 code, u64 table) {
  seen.code = code;
  seen.table = table;
  // Copies both pages during the call, because the area has its old content back by the time
  // paging_level_setup returns.
  seen.area.assign(host_low_memory + table, host_low_memory + table + 0x2000);
}

TEST_F(PagingSwitch, GoingUpPutsTheLevelFourTableUnderANewTop) {
  processor(7, true);
  bda(639, 0);
  e820({{0, 0x9f000, 1}});
  // A pattern in the borrowed pages makes a missing restore visible; in zeroed memory, an area
  // that was merely cleared would pass.
  for (size_t i = 0x9d000; i < 0x9f000; i++) low[i] = u8(i * 7);
  std::vector<u8> before = low;
  // The 0x18 bits are cache flags of CR3. They must not reach the new entry, which is expected to
  // hold the table address and 0x67 alone.
  host::fake().cr3 = 0x3c9e000 | 0x18 | encryption_mask;
  alignas(4096) static u8 top_page[4096];
  // Filled with a value the table does not have, so the later comparison fails unless the page is
  // really written.
  std::memset(top_page, 0xee, sizeof top_page);
  host_trampoline_hook = record_blob_call;
  paging_level_setup(&block, reinterpret_cast<u64>(top_page));

  EXPECT_EQ(five_level_paging, 1u);
  EXPECT_EQ(top_level_shift, 48u);
  EXPECT_EQ(level4_entries, 512u);
  EXPECT_EQ(trampoline_address, 0x9d000u);
  EXPECT_EQ(seen.code, 0x9e000u);
  EXPECT_EQ(seen.table, 0x9d000u);
  // Page 0: one entry to the current level-4 table; page 1: the blob with its
  // far-jump target moved by the code's address.
  u64 entry0;
  std::memcpy(&entry0, seen.area.data(), 8);
  EXPECT_EQ(entry0, 0x3c9e000u | 0x67);
  for (size_t i = 8; i < 0x1000; i++) ASSERT_EQ(seen.area[i], 0) << i;
  u32 target;
  std::memcpy(&target, &seen.area[0x1000 + 0x60], 4);
  // The jump target is stored as an offset in the blob, 0x1d, and must become 0x9e01d once the
  // code lies at 0x9e000.
  EXPECT_EQ(target, 0x1du + 0x9e000u);
  EXPECT_EQ(seen.area[0x1000 + 0x66], 0x60);
  for (size_t i = 0x1000 + paging_switch_trampoline_size; i < 0x2000; i++) ASSERT_EQ(seen.area[i], 0) << i;

  // The table moves to the caller's page before the borrowed area is restored, and CR3 must name
  // that page, since low memory no longer holds a table.
  EXPECT_EQ(0, std::memcmp(top_page, seen.area.data(), 4096));
  EXPECT_EQ(host::fake().cr3, reinterpret_cast<u64>(top_page));
  EXPECT_TRUE(low == before);  // the area has its old bytes back
}

TEST_F(PagingSwitch, GoingDownCopiesTheLevelFourTable) {
  processor(7, true);
  set_command_line("no5lvl");
  bda(639, 0);
  e820({{0, 0x9f000, 1}});
  std::vector<u8> before = low;
  // The mask is present in both CR3 and the level-5 entry, so each must be stripped of it, and the
  // entry of its 0x67 flags too, before it serves as an address.
  encryption_mask = 1ull << 47;
  alignas(4096) static u64 level5[512], level4[512];
  alignas(4096) static u8 top_page[4096];
  // Each entry differs, so a copy that is short or shifted shows up in the comparison.
  for (int i = 0; i < 512; i++) level4[i] = 0x1000000 + i;
  level5[0] = reinterpret_cast<u64>(level4) | encryption_mask | 0x67;
  host::fake().cr4 = 0x1020;
  host::fake().cr3 = reinterpret_cast<u64>(level5) | encryption_mask;
  host_trampoline_hook = record_blob_call;
  paging_level_setup(&block, reinterpret_cast<u64>(top_page));

  EXPECT_EQ(five_level_paging, 0u);
  EXPECT_EQ(seen.table, 0x9d000u);
  // Going down needs no new entry: the table that level5[0] points to becomes the top level as it
  // is, all 4096 bytes.
  EXPECT_EQ(0, std::memcmp(seen.area.data(), level4, 4096));
  EXPECT_EQ(0, std::memcmp(top_page, level4, 4096));
  EXPECT_EQ(host::fake().cr3, reinterpret_cast<u64>(top_page));
  EXPECT_TRUE(low == before);
}

TEST_F(PagingSwitch, StaleBlockIsCleanedFirst) {
  processor(7, false);
  block.hdr.cmd_line_ptr = 0;  // cleaning clears the line's upper half
  block.ext_cmd_line_ptr = 0;
  // A sentinel that is not zero marks the block as stale. Cleaning then drops the ACPI address but
  // must keep the memory map count.
  block.sentinel = 0xff;
  block.acpi_rsdp_addr = 0x1234;
  block.e820_entries = 3;
  paging_level_setup(&block, 0);
  EXPECT_EQ(block.sentinel, 0);
  EXPECT_EQ(block.acpi_rsdp_addr, 0u);
  EXPECT_EQ(block.e820_entries, 3);
  EXPECT_EQ(active_boot_params, &block);
}

}  // namespace
