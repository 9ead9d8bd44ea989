// Where usable memory comes from: the EFI memory map when an EFI loader left
// one, the E820 table otherwise; setup_data records and the SRAT cut it down.
#include "fixture.h"

namespace boot::test {
namespace {

constexpr u64 kUnchanged = ~0ull;

struct efi_case {
  const char *name;
  u32 signature;
  u32 desc_size;
  std::vector<efi_desc> descs;
  u64 phys_r;
  u64 expect;
  u32 map_bytes = ~0u;  // override of the map size
  friend void PrintTo(const efi_case &c, std::ostream *os) { *os << c.name; }
};

class EfiMap : public Kaslr, public ::testing::WithParamInterface<efi_case> {};

TEST_P(EfiMap, ChoosesFromTheRightDescriptors) {
  const efi_case &c = GetParam();
  // E820 offers other memory: it must only be used when the EFI map is not.
  e820({{0x80000000, kKernel, E820_TYPE_RAM}});
  efi_map(c.signature, c.desc_size, c.descs);
  if (c.map_bytes != ~0u) bp->efi_info.efi_memmap_size = c.map_bytes;
  phys_r = c.phys_r;
  placement p = run();
  EXPECT_EQ(p.phys, c.expect == kUnchanged ? kOutput : c.expect) << std::hex << p.phys;
  if (c.expect == kUnchanged)
    EXPECT_EQ(p.printed, console_capture::warnings({kInvalid}) + console_capture::warnings({kNoRegion}));
  else
    EXPECT_EQ(p.printed, "");
}

constexpr u32 EL64 = EFI64_LOADER_SIGNATURE, EL32 = EFI32_LOADER_SIGNATURE;

INSTANTIATE_TEST_SUITE_P(
    Kaslr, EfiMap,
    ::testing::Values(
        efi_case{"conventional_and_unaccepted", EL64, 48,
                 {{7, 0x10000000, kKernel + 2 * M, 0}, {2, 0x20000000, 256 * M, 0}, {15, 0x40000000, kKernel, 0}}, 2, 0x40000000},
        efi_case{"other_types_offer_nothing", EL64, 48,
                 {{1, 0x10000000, G, 0}, {3, 0x50000000, G, 0}, {4, 0x90000000, G, 0}, {0xf, 0xd0000000, kKernel, 0}}, 0, 0xd0000000},
        efi_case{"more_reliable_only_when_any", EL64, 48,
                 {{7, 0x10000000, kKernel, 0}, {7, 0x40000000, kKernel, EFI_MORE_RELIABLE}}, 0, 0x40000000},
        efi_case{"more_reliable_still_needs_type", EL64, 48,
                 {{2, 0x10000000, G, EFI_MORE_RELIABLE}, {7, 0x60000000, kKernel, 0}}, 0, kUnchanged},
        efi_case{"soft_reserved_skipped", EL64, 48,
                 {{7, 0x10000000, kKernel, EFI_SP}, {7, 0x40000000, kKernel, 0}}, 0, 0x40000000},
        efi_case{"thirty_two_bit_loader", EL32, 40, {{7, 0x10000000, kKernel, 0}}, 0, 0x10000000},
        efi_case{"map_smaller_than_a_descriptor", EL64, 48, {{7, 0x10000000, kKernel, 0}}, 0, kUnchanged, 20},
        // Descriptors too small to hold the fields read: the E820 table is used.
        efi_case{"descriptor_size_zero_uses_e820", EL64, 0, {}, 0, 0x80000000, 96},
        efi_case{"descriptor_size_too_small_uses_e820", EL64, 24, {{7, 0x10000000, kKernel, 0}}, 0, 0x80000000},
        efi_case{"no_efi_loader_uses_e820", 0, 48, {{7, 0x10000000, kKernel, 0}}, 0, 0x80000000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Kaslr, SetupDataRecordSplitsARegion) {
  e820({{0x28000000, 384 * M, E820_TYPE_RAM}});
  u64 rec = setup_record(SETUP_TYPE_PCI_ROM, std::vector<u8>(0x100, 0));
  ASSERT_EQ(rec, 0x30000000u);
  struct {
    u64 r, phys;
  } cases[] = {{35, 0x2c600000}, {36, 0x30200000}, {36 + 98, 0x3c600000}, {36 + 99, 0x28000000}};
  for (auto c : cases) {
    phys_r = c.r;
    kaslr = {};
    EXPECT_EQ(run().phys, c.phys) << c.r;
  }
}

TEST_F(Kaslr, IndirectRecordsAvoidWhatTheyPointAt) {
  e820({{0x28000000, 384 * M, E820_TYPE_RAM}});
  indirect_record(SETUP_TYPE_E820_EXTENSION, 0x34000000, 16 * M);
  struct {
    u64 r, phys;
  } cases[] = {{35, 0x2c600000}, {36, 0x30200000}, {38, 0x30600000}, {39, 0x35000000}, {98, 0x3c600000}, {99, 0x28000000}};
  for (auto c : cases) {
    phys_r = c.r;
    kaslr = {};
    EXPECT_EQ(run().phys, c.phys) << c.r;
  }
}

TEST_F(Kaslr, IndirectRecordPointingAtIndirectIsNotFollowed) {
  e820({{0x28000000, 384 * M, E820_TYPE_RAM}});
  indirect_record(SETUP_INDIRECT, 0x34000000, 16 * M);
  phys_r = 39;
  EXPECT_EQ(run().phys, 0x30800000u);
}

// A record is read as an indirect one only when its len holds the whole
// indirect block: a shorter one is kept clear of as a plain record, and the
// block written past its end, which names 0x34000000, is not followed.
TEST_F(Kaslr, IndirectRecordShorterThanItsBlockIsAPlainRecord) {
  struct {
    u32 len;
    u64 phys;  // the 40th slot
  } cases[] = {{0, 0x30800000}, {8, 0x30800000}, {16, 0x30800000}, {23, 0x30800000}, {24, 0x35000000}};
  for (auto c : cases) {
    bp->hdr.setup_data = 0;
    low.reset();
    e820({{0x28000000, 384 * M, E820_TYPE_RAM}});
    std::vector<u8> block;
    append<u32>(block, SETUP_TYPE_E820_EXTENSION);
    append<u32>(block, 0);
    append<u64>(block, 16 * M);
    append<u64>(block, 0x34000000);
    ASSERT_EQ(append_setup_data(bp, low, SETUP_INDIRECT, block, c.len), 0x30000000u);
    phys_r = 39;
    kaslr = {};
    EXPECT_EQ(run().phys, c.phys) << "len " << c.len;
  }
}

TEST_F(Kaslr, IndirectRecordWithWrappingLengthAvoidsToTheTop) {
  e820({{0x28000000, 384 * M, E820_TYPE_RAM}});
  indirect_record(SETUP_TYPE_E820_EXTENSION, 0x34000000, ~0ull);
  phys_r = 36 + 3;  // 36 slots before the record, 3 between it and the pointed-at range
  EXPECT_EQ(run().phys, 0x28000000u);
  EXPECT_EQ(kaslr.slot_total, 36u + 3u);
}

struct srat_case {
  const char *name;
  std::vector<srat_memory> ranges;
  std::string cmdline;
  u64 phys_r;
  u64 expect;
  friend void PrintTo(const srat_case &c, std::ostream *os) { *os << c.name; }
};

class SratLimits : public Kaslr, public ::testing::WithParamInterface<srat_case> {};

TEST_P(SratLimits, KernelStaysInFixedMemory) {
  const srat_case &c = GetParam();
  e820({{0x10000000, 0x30000000, E820_TYPE_RAM}, {0x80000000, G, E820_TYPE_RAM}});
  srat(c.ranges);
  cmdline(c.cmdline);
  phys_r = c.phys_r;
  EXPECT_EQ(run().phys, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Kaslr, SratLimits,
    ::testing::Values(
        srat_case{"fixed_range_only", {{0x18000000, 128 * M, false}, {0x20000000, 512 * M, true}}, "", 35, 0x1c600000},
        srat_case{"fixed_range_wraps", {{0x18000000, 128 * M, false}, {0x20000000, 512 * M, true}}, "", 36, 0x18000000},
        // Ranges in table order within each region, regions in map order.
        srat_case{"several_ranges_in_order", {{0x90000000, kKernel, false}, {0x18000000, kKernel, false}}, "", 1, 0x90000000},
        srat_case{"range_straddles_regions", {{0x3e000000, 0x50000000, false}}, "", 1, 0x80200000},
        srat_case{"acpi_off_uses_all_memory", {{0x18000000, 128 * M, false}}, "acpi=off", 0, 0x10000000},
        srat_case{"only_hot_pluggable_means_no_limit", {{0x18000000, 128 * M, true}}, "", 0, 0x10000000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot::test
