/*
 * Checks where the kernel is placed by feeding the chooser a made-up memory map, command line and
 * fixed random draws, then comparing the addresses it returns. Each table row describes one boot,
 * which PlacesTheKernel loads through the fixture's setters before calling run(). A draw is an
 * index taken modulo the number of slots, so an expected address also pins how many slots come
 * before it. The tests after the table look at state an address cannot show, such as the avoid
 * list, the area count and the huge pages left over. Setters must run after SetUp, which replaces
 * the boot block, and before run(), which reads it.
 */
#include "fixture.h"

namespace boot::test {
namespace {

// Marks a row where no physical slot is found, so the kernel must stay at the row's own output
// address. All ones cannot clash with a real result, because slots are 2 MiB aligned.
constexpr u64 kNone = ~0ull;

// Rows fill this by position, so a new field belongs at the end with a default value; anywhere
// else it would shift the values of existing rows. A row that sets output has to spell out the
// four defaulted fields before it.
struct choice_case {
  const char *name;
  std::vector<boot_e820_entry> e820;
  // nullopt leaves the block's command-line address unset, while "" stores a real, empty string;
  // the two are separate cases.
  std::optional<std::string> cmdline;
  // Raw draws, which may exceed the number of choices. With 476 virtual places, virt_r = 479 picks
  // place 3, at 0x1000000 + 3 * 2 MiB = 0x1600000.
  u64 phys_r, virt_r;
  u64 expect_phys, expect_virt;
  std::vector<std::string> warnings = {};
  u64 initrd = 0, initrd_size = 0;
  bool five_level = false;
  u64 output = kOutput;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name on failure
  // instead of a dump of the struct's bytes.
  friend void PrintTo(const choice_case &c, std::ostream *os) { *os << c.name; }
};

class Choice : public Kaslr, public ::testing::WithParamInterface<choice_case> {};

// Formats each message by its own call and joins the results in order. An empty list gives an
// empty string, so a row without warnings also demands that nothing was printed.
std::string warnings_text(const std::vector<std::string> &w) {
  std::string out;
  for (const auto &m : w) out += console_capture::warnings({m});
  return out;
}

TEST_P(Choice, PlacesTheKernel) {
  const choice_case &c = GetParam();
  e820(c.e820);
  if (c.cmdline) cmdline(*c.cmdline);
  initrd(c.initrd, c.initrd_size);
  // SetUp has already cleared this global, so a five-level row cannot affect the next one.
  five_level_paging = c.five_level;
  phys_r = c.phys_r;
  virt_r = c.virt_r;
  placement p = run(c.output);
  // A failed physical search is not an error: the address passed in has to come back unchanged.
  EXPECT_EQ(p.phys, c.expect_phys == kNone ? c.output : c.expect_phys) << std::hex << p.phys;
  EXPECT_EQ(p.virt, c.expect_virt) << std::hex << p.virt;
  // The flag is expected even in rows where the physical address stays put, since the virtual
  // address is still randomised there.
  EXPECT_TRUE(p.kaslr_flag);
  EXPECT_EQ(p.printed, warnings_text(c.warnings));
  EXPECT_EQ(bump_heap_live, 0u) << "the command-line copy is released";
}

constexpr u32 RAM = E820_TYPE_RAM;
// Two ways to end without a region. kBoth is for a search that ran and found no slot; kSkipped is
// for a command line that rules the search out, by too many ranges or a limit too low for the
// kernel, and so lacks the first message.
const std::vector<std::string> kBoth = {kInvalid, kNoRegion};
const std::vector<std::string> kSkipped = {kNoRegion};
// Four ranges is the most that can be held, here spread over two options to show that the count
// carries across them. kFiveRanges goes one over, which gives up physical placement altogether.
const std::string kFourRanges = "memmap=1M$0x40000000,1M$0x41000000,1M$0x42000000 memmap=1M$0x43000000";
const std::string kFiveRanges = "memmap=1M$0x40000000,1M$0x41000000,1M$0x42000000,1M$0x43000000,1M$0x44000000";

// Slots are 2 MiB apart and the kernel takes 58 MiB, so a free run of n MiB holds (n - 58) / 2 + 1
// slots. In image_span_avoided_last_slot, 16 to 64 MiB is too short for the kernel, and 80 to 512
// MiB gives 188 slots; index 187 is 80 + 374 = 454 MiB, or 0x1c600000. Many rows come in pairs,
// one index on each side of such a boundary, so a count that is off by one fails one of them. Row
// names become test names and must be unique, using only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kaslr, Choice,
    ::testing::Values(
        // Regions and slots.
        choice_case{"exact_fit_is_one_slot", {{0x10000000, kKernel, RAM}}, "", 12345, 475, 0x10000000, 0x3c600000},
        choice_case{"one_byte_short_is_none", {{0x10000000, kKernel - 1, RAM}}, "", 0, 5, kNone, 0x1a00000, kBoth},
        choice_case{"no_usable_memory", {{0x10000000, G, E820_TYPE_RESERVED}, {0x50000000, G, E820_TYPE_SOFT_RESERVED}}, "", 0, 0, kNone, 0x1000000, kBoth},
        choice_case{"pick_walks_areas_modulo_total", {{0x10000000, kKernel + 2 * M, RAM}, {0x20000000, kKernel + 4 * M, RAM}}, "", 8, 0, 0x20200000, 0x1000000},
        choice_case{"unaligned_start_rounds_up", {{0x10100000, kKernel + 2 * M, RAM}}, "", 7, 0, 0x10200000, 0x1000000},
        choice_case{"image_span_avoided_first_slot", {{0, 0x20000000, RAM}}, "", 0, 0, 0x5000000, 0x1000000},
        choice_case{"image_span_avoided_last_slot", {{0, 0x20000000, RAM}}, "", 187, 0, 0x1c600000, 0x1000000},
        // Loaded above 512 MiB: slots still start at 512 MiB.
        choice_case{"minimum_caps_at_512m", {{0x10000000, 0x40000000, RAM}}, "", 0, 0, 0x20000000, 0x1000000, {}, 0, 0, false, 0x40000000},
        choice_case{"minimum_caps_at_512m_wraps", {{0x10000000, 0x40000000, RAM}}, "", 252, 0, 0x44000000, 0x1000000, {}, 0, 0, false, 0x40000000},
        choice_case{"four_level_ceiling", {{0x3fff00000000, 8 * G, RAM}}, "", 2020, 0, 0x3fff00000000, 0x1000000},
        choice_case{"five_level_ceiling", {{0x3fff00000000, 8 * G, RAM}}, "", 2020, 0, 0x3ffffc800000, 0x1000000, {}, 0, 0, true},
        // The initial RAM disk, with its high halves.
        choice_case{"initrd_above_4g_splits", {{0x100000000, 256 * M, RAM}}, "", 4, 0, 0x105000000, 0x1000000, {}, 0x104000000, 16 * M},
        choice_case{"initrd_slot_ends_at_it", {{0x100000000, 256 * M, RAM}}, "", 3, 0, 0x100600000, 0x1000000, {}, 0x104000000, 16 * M},
        choice_case{"initrd_wrapping_size_saturates", {{0x10000000, kKernel, RAM}, {0x100000000, 4 * G, RAM}}, "", 1, 0, 0x10000000, 0x1000000, {}, 0x100000000, ~0ull},
        // memmap.
        choice_case{"memmap_quoted_range", {{0x10000000, 256 * M, RAM}}, "memmap=\"16M$0x14000000\"", 4, 0, 0x15000000, 0x1000000},
        choice_case{"memmap_whole_option_quoted", {{0x10000000, 256 * M, RAM}}, "\"memmap=16M$0x14000000\"", 4, 0, 0x15000000, 0x1000000},
        choice_case{"memmap_hash_and_bang", {{0x10000000, 256 * M, RAM}}, "memmap=16M#0x14000000,16M!0x18000000", 4, 0, 0x19000000, 0x1000000},
        choice_case{"memmap_limit_too_low", {{0x10000000, G, RAM}}, "memmap=64M", 0, 3, kNone, 0x1600000, kSkipped},
        choice_case{"memmap_start_zero_is_a_limit", {{0x10000000, G, RAM}}, "memmap=64M$0", 0, 0, kNone, 0x1000000, kSkipped},
        choice_case{"memmap_at_is_ignored", {{0x10000000, kKernel, RAM}}, "memmap=16M@0x10000000", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_exactmap_ends_value", {{0x10000000, kKernel, RAM}}, "memmap=exactmap,64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_unparsable_ends_value", {{0x10000000, kKernel, RAM}}, "memmap=foo,64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_five_ranges_overflow", {{0x10000000, G, RAM}}, kFiveRanges, 0, 9, kNone, 0x2200000, kSkipped},
        choice_case{"memmap_fifth_range_in_later_option", {{0x10000000, G, RAM}}, "memmap=1M$0x40000000,1M$0x41000000 memmap=1M$0x42000000,1M$0x43000000 memmap=1M$0x44000000", 0, 0, kNone, 0x1000000, kSkipped},
        // With four ranges held, a later option counts only for its ranges.
        choice_case{"memmap_exactmap_after_four_ranges", {{0x10000000, kKernel, RAM}}, kFourRanges + " memmap=exactmap", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_usable_after_four_ranges", {{0x10000000, kKernel, RAM}}, kFourRanges + " memmap=64M@0x20000000", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_limit_after_four_ranges_ignored", {{0x10000000, kKernel, RAM}}, kFourRanges + " memmap=64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_range_after_limit_in_later_option", {{0x10000000, G, RAM}}, kFourRanges + " memmap=64M,1M$0x45000000", 0, 0, kNone, 0x1000000, kSkipped},
        choice_case{"memmap_four_ranges_across_options", {{0x10000000, kKernel, RAM}}, "memmap=1M$0x40000000,1M$0x41000000 memmap=1M$0x42000000,1M$0x43000000", 0, 0, 0x10000000, 0x1000000},
        choice_case{"memmap_wrapping_range_saturates", {{0x10000000, kKernel, RAM}, {0x100000000, 4 * G, RAM}}, "memmap=0xffffffffffffffff$0x100000000", 1, 0, 0x10000000, 0x1000000},
        // mem and the end of the scan.
        choice_case{"mem_lowers_ceiling", {{0x10000000, 256 * M, RAM}}, "mem=0x18000000", 35, 0, 0x14600000, 0x1000000},
        choice_case{"mem_zero_ends_scan", {{0x10000000, kKernel, RAM}}, "mem=0 memmap=64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"mem_nopentium_is_skipped", {{0x10000000, G, RAM}}, "mem=nopentium memmap=64M", 0, 0, kNone, 0x1000000, kSkipped},
        choice_case{"double_dash_ends_scan", {{0x10000000, kKernel, RAM}}, "quiet -- memmap=64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"quoted_double_dash_ends_scan", {{0x10000000, kKernel, RAM}}, "quiet \"--\" memmap=64M", 0, 0, 0x10000000, 0x1000000},
        choice_case{"double_dash_with_value_is_not_the_end", {{0x10000000, G, RAM}}, "--=x memmap=64M", 0, 0, kNone, 0x1000000, kSkipped},
        choice_case{"options_without_values_ignored", {{0x10000000, kKernel, RAM}}, "memmap mem hugepagesz hugepages", 0, 0, 0x10000000, 0x1000000},
        choice_case{"options_past_2047_unseen", {{0x10000000, kKernel, RAM}}, std::string(2047, 'a') + " memmap=64M", 0, 0, 0x10000000, 0x1000000},
        // Huge pages.
        choice_case{"hugepages_reserve_first_gigabytes", {{G, 7 * G, RAM}}, "hugepagesz=1G hugepages=2", 0, 0, 0xc0000000, 0x1000000},
        choice_case{"hugepages_tail_last_slot", {{G, 7 * G, RAM}}, "hugepagesz=1G hugepages=2", 2531, 0, 0x1fc600000, 0x1000000},
        choice_case{"hugepages_quoted_values", {{G, 7 * G, RAM}}, "hugepagesz=\"1G\" \"hugepages=0x2\"", 0, 0, 0xc0000000, 0x1000000},
        choice_case{"hugepages_count_before_size_reserves_nothing", {{G, 7 * G, RAM}}, "hugepages=3 hugepagesz=1G", 0, 0, 0x40000000, 0x1000000},
        choice_case{"hugepagesz_other_size_clears", {{G, 7 * G, RAM}}, "hugepagesz=1G hugepagesz=2M hugepages=2", 0, 0, 0x40000000, 0x1000000},
        choice_case{"hugepagesz_1g_twice_warns", {{G, 7 * G, RAM}}, "hugepagesz=1G hugepagesz=1G", 0, 0, 0x40000000, 0x1000000, {kRepeated1G}},
        // A region with no whole 1 GiB page keeps all its slots and takes no page from the count.
        choice_case{"hugepages_region_without_whole_page", {{256 * M, 512 * M, RAM}, {G, 7 * G, RAM}}, "hugepagesz=1G hugepages=2", 227, 0, 0x2c600000, 0x1000000},
        choice_case{"hugepages_next_region_pays", {{256 * M, 512 * M, RAM}, {G, 7 * G, RAM}}, "hugepagesz=1G hugepages=2", 228, 0, 0xc0000000, 0x1000000},
        choice_case{"hugepages_head_before_reserved", {{0x10000000, 3 * G - 0x10000000, RAM}}, "hugepagesz=1G hugepages=1", 355, 0, 0x3c600000, 0x1000000},
        choice_case{"hugepages_tail_after_reserved", {{0x10000000, 3 * G - 0x10000000, RAM}}, "hugepagesz=1G hugepages=1", 356, 0, 0x80000000, 0x1000000},
        // nokaslr as a value is not the word.
        choice_case{"nokaslr_value_is_not_the_word", {{0x10000000, kKernel, RAM}}, "nokaslr=1", 0, 0, 0x10000000, 0x1000000},
        choice_case{"no_command_line", {{0x10000000, kKernel, RAM}}, std::nullopt, 0, 0, 0x10000000, 0x1000000},
        // The virtual window: 476 places, the last ending at 1 GiB.
        choice_case{"virtual_last", {{0x10000000, kKernel, RAM}}, "", 0, 475, 0x10000000, 0x3c600000},
        choice_case{"virtual_wraps", {{0x10000000, kKernel, RAM}}, "", 0, 476 + 3, 0x10000000, 0x1600000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Kaslr, NokaslrLeavesEverythingAsItCame) {
  e820({{0x10000000, G, E820_TYPE_RAM}});
  cmdline("quiet nokaslr");
  // A nonzero draw would visibly move the virtual address, so an unchanged result proves that the
  // draws were not applied.
  phys_r = virt_r = 99;
  placement p = run();
  EXPECT_EQ(p.phys, kOutput);
  EXPECT_EQ(p.virt, KASLR_VIRTUAL_START);
  EXPECT_FALSE(p.kaslr_flag);
  EXPECT_EQ(p.printed, console_capture::warnings({kNoKaslr}));
}

// Two whole pages, 1 to 3 GiB, are taken from the region and the count drops to zero. The 5120 MiB
// left up to 8 GiB hold (5120 - 58) / 2 + 1 = 2532 slots.
TEST_F(Kaslr, HugePagesAreUsedUp) {
  e820({{G, 7 * G, E820_TYPE_RAM}});
  cmdline("hugepagesz=1G hugepages=2");
  run();
  EXPECT_EQ(kaslr.reserved_1g_pages, 0u);
  EXPECT_EQ(kaslr.slot_total, 2532u);
}

// Each of the 128 regions is exactly the kernel's size and so gives one slot. Only the first 100
// are kept, in map order, and the draw wraps at 100 rather than 128: 150 picks area 50.
TEST_F(Kaslr, AtMostHundredAreas) {
  std::vector<boot_e820_entry> map;
  for (u64 i = 0; i < 128; i++) map.push_back({0x100000000 + i * 128 * M, kKernel, E820_TYPE_RAM});
  e820(map);
  struct {
    u64 r, phys;
  } cases[] = {{99, 0x100000000 + 99 * 128 * M}, {100, 0x100000000}, {150, 0x100000000 + 50 * 128 * M}};
  for (auto c : cases) {
    // Starts over for each draw, because run() does not clear the areas stored by the previous
    // one. This also allocates a new block, so the map has to be written again.
    SetUp();
    e820(map);
    phys_r = c.r;
    EXPECT_EQ(run().phys, c.phys) << c.r;
    EXPECT_EQ(kaslr.candidate_area_count, 100u);
  }
}

TEST_F(Kaslr, AreasCutByManyRecordsStopAtHundred) {
  // One region cut into many pieces by setup_data records, each piece one slot.
  e820({{0x40000000, 8 * G, E820_TYPE_RAM}});
  // Pieces repeat every 60 MiB: a 1 MiB record begins 58 MiB into each step, and rounding up to 2
  // MiB puts the next start on the following step. That leaves exactly 58 MiB, one slot, between
  // records. All 120 records fit within the 8 GiB region, so the cap is reached by splitting
  // alone.
  for (int i = 0; i < 120; i++) indirect_record(E820_TYPE_RAM, 0x40000000 + i * (kKernel + 2 * M) + kKernel, M);
  phys_r = 100;
  placement p = run();
  EXPECT_EQ(kaslr.candidate_area_count, 100u);
  // Draw 100 wraps to index 0 of the 100 areas, the start of the region.
  EXPECT_EQ(p.phys, 0x40000000u);
}

TEST_F(Kaslr, ReadsAtMost128E820Entries) {
  // A count past the table's end would read the bytes after it as entries.
  e820({{0x10000000, G, E820_TYPE_RESERVED}});
  // Set directly, after the setter has stored its own count, so that the count and the table
  // disagree.
  bp->e820_entries = 200;
  // The table begins at offset 0x2d0 with 20-byte entries, so this is entry 128, the first one
  // past its end. It still lies inside the 4096-byte block.
  auto *beyond = (boot_e820_entry *)((u8 *)bp + 0x2d0 + 128 * 20);
  *beyond = {0x10000000, G, E820_TYPE_RAM};
  // Had the extra RAM entry been used, the result would be at 0x10000000 or above.
  EXPECT_EQ(run().phys, kOutput);
}

// Option parsing needs a private copy, because the loaded kernel still has to read the original
// line. Quotes, several options and a "--" exercise the places where a parser would be tempted to
// cut the string in place.
TEST_F(Kaslr, CommandLineIsNotWritten) {
  const std::string line = "memmap=\"16M$0x14000000\" mem=4G hugepagesz=1G -- x";
  e820({{0x10000000, G, E820_TYPE_RAM}});
  cmdline(line);
  run();
  EXPECT_EQ(std::string((const char *)((u64)bp->ext_cmd_line_ptr << 32 | bp->hdr.cmd_line_ptr)), line);
}

TEST_F(Kaslr, HeapExhaustedIsFatal) {
  e820({{0x10000000, G, E820_TYPE_RAM}});
  cmdline("quiet");
  // Four bytes cannot hold "quiet" and its terminator, which need six, so the copy of the command
  // line is the allocation that fails.
  bump_heap_end = bump_heap_start + 4;
  try {
    run();
    FAIL() << "no fatal stop";
  } catch (const host::fatal_stop &stop) {
    EXPECT_EQ(stop.message, "Failed to allocate space for tmp_cmdline");
  }
}

// Checks the avoid list itself, since a wrong range could go unnoticed whenever the drawn slot
// lies elsewhere.
TEST_F(Kaslr, AvoidedRanges) {
  e820({{0x10000000, G, E820_TYPE_RAM}});
  cmdline("memmap=1M$0x40000000");
  initrd(0x104000000, 0x10);
  run();
  u64 line = (u64)bp->ext_cmd_line_ptr << 32 | bp->hdr.cmd_line_ptr;
  auto &a = kaslr.avoid_regions;
  // Only the tail of the image buffer is listed, from the compressed input at 0x4000000 to the end
  // of the init size at 0x5000000.
  EXPECT_EQ(a[AVOID_IMAGE].start, kOutput + kInputOffset);
  EXPECT_EQ(a[AVOID_IMAGE].start + a[AVOID_IMAGE].size, kOutput + kInitSize);
  EXPECT_EQ(a[AVOID_INITRD].start, 0x104000000u);
  EXPECT_EQ(a[AVOID_INITRD].size, 0x10u);
  EXPECT_EQ(a[AVOID_CMDLINE].start, line);
  // The terminating zero counts as part of the line, giving 21 bytes here.
  EXPECT_EQ(a[AVOID_CMDLINE].size, strlen("memmap=1M$0x40000000") + 1);
  EXPECT_EQ(a[AVOID_BOOT_PARAMS].start, (u64)bp);
  EXPECT_EQ(a[AVOID_BOOT_PARAMS].size, 4096u);
  EXPECT_EQ(a[AVOID_MEMMAP_FIRST].start, 0x40000000u);
  EXPECT_EQ(a[AVOID_MEMMAP_FIRST].size, M);
}

// Without the hook the draws come from the processor, so the test can check only alignment and
// bounds, not exact addresses.
TEST_F(Kaslr, RealEntropyWhenNotScripted) {
  kaslr_entropy_hook = nullptr;
  host::fake().set_cpuid(0, 0, {1, 0, 0, 0});
  // Bit 30 of ECX in CPUID leaf 1 announces RDRAND; leaf 0 above must report at least 1 as the
  // highest leaf for it to be consulted.
  host::fake().set_cpuid(1, 0, {0, 0, 1u << 30, 0});
  host::fake().rdrand_script = {0x1234567, 0x89abcdef};
  e820({{0x10000000, G, E820_TYPE_RAM}});
  placement p = run();
  // One value for the physical choice and one for the virtual.
  EXPECT_EQ(host::fake().rdrand_calls, 2u);
  EXPECT_EQ(p.phys % (2 * M), 0u);
  EXPECT_GE(p.phys, 0x10000000u);
  EXPECT_LE(p.phys + kKernel, 0x10000000 + G);
  EXPECT_GE(p.virt, 0x1000000u);
  EXPECT_LE(p.virt + kKernel, G);
}

}  // namespace
}  // namespace boot::test
