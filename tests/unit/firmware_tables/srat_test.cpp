/*
 * Checks which memory ranges srat_collect_immovable_regions() takes from a SRAT, and the path it
 * follows to get there: command line or boot parameters to the RSDP, then the RSDT or XSDT, then
 * the SRAT's entries. Each test builds these tables in the fixture's memory, points the boot
 * parameters at them and compares the stored ranges. Different start addresses tell which table
 * was used.
 */
#include "fixture.h"
#include "guarded_bytes.h"

namespace boot::test {
namespace {

class Srat : public FirmwareTables {
 protected:
  // Runs the collector and copies the first n entries out of the global array, so a later run in
  // the same test cannot change an earlier result.
  std::vector<mem_range> collected() {
    u32 n = srat_collect_immovable_regions();
    return std::vector<mem_range>(immovable_regions, immovable_regions + n);
  }
};


TEST_F(Srat, KeepsFixedMemoryOnly) {
  std::vector<std::vector<u8>> subs = {
      srat_memory_entry({0x0, 0xa0000, false}),
      srat_processor_entry(),
      srat_memory_entry({0x100000000, 0x100000000, true}),  // hot-pluggable
      srat_memory_entry({0x200000000, 0, false}),           // empty
      srat_memory_entry({0x100000, 0x7ff00000, false}),
  };
  bp->acpi_rsdp_addr = install_srat(mem, make_srat(subs));
  // The ranges are expected in table order, with the skipped entries leaving no gaps.
  EXPECT_EQ(collected(), (std::vector<mem_range>{{0x0, 0xa0000}, {0x100000, 0x7ff00000}}));
}

// The XSDT leads to a range at 0x1000000 and the RSDT to one at 0x2000000, so the start of the
// single range found names the root table that was followed.
TEST_F(Srat, RootTableChoice) {
  u64 srat_x = put(make_srat(std::vector<srat_memory>{{0x1000000, 0x1000000, false}}));
  u64 srat_r = put(make_srat(std::vector<srat_memory>{{0x2000000, 0x2000000, false}}));
  // The null first entry must be passed over for the SRAT behind it to be found.
  u64 xsdt = put(make_root(true, {0, srat_x}));
  u64 rsdt = put(make_root(false, {srat_r}));
  struct {
    u8 revision;
    u64 xsdt;
    const char *cmdline;
    u64 expected_start;
    bool only_20_bytes = false;  // the RSDP ends where its revision says, before an unreadable page
  } cases[] = {
      {2, xsdt, "", 0x1000000},
      {2, xsdt, "acpi=rsdt", 0x2000000},
      {2, 0, "", 0x2000000},     // no XSDT
      {1, xsdt, "", 0x2000000},  // XSDT only counts from revision 2
      {2, xsdt, "acpi=rsdtx", 0x1000000},
      {0, xsdt, "", 0x2000000, true},  // nothing read past the older RSDP
  };
  for (const auto &c : cases) {
    cmdline(c.cmdline);
    std::vector<u8> rsdp = make_rsdp(c.revision, (u32)rsdt, c.xsdt);
    // Declared inside the loop body so that the guarded copy outlives the collected() call that
    // reads it.
    std::optional<guarded_bytes> short_rsdp;
    if (c.only_20_bytes) short_rsdp.emplace(std::vector<u8>(rsdp.begin(), rsdp.begin() + 20));
    bp->acpi_rsdp_addr = short_rsdp ? short_rsdp->address() : put(rsdp);
    auto got = collected();
    // Asserted rather than expected, since got[0] below needs an element.
    ASSERT_EQ(got.size(), 1u) << c.cmdline << " rev " << (int)c.revision;
    EXPECT_EQ(got[0].start, c.expected_start) << c.cmdline << " rev " << (int)c.revision;
  }
}

// An address on the command line wins over the block's, with or without 0x. A value that is zero
// or not hexadecimal falls back to the block, and acpi=off gives nothing even when both addresses
// are good.
TEST_F(Srat, RootPointerFromOptionOrBlock) {
  u64 from_option = install_srat(mem, make_srat(std::vector<srat_memory>{{0x1000000, 0x1000000, false}}));
  u64 from_block = install_srat(mem, make_srat(std::vector<srat_memory>{{0x2000000, 0x1000000, false}}));
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", (unsigned long long)from_option);
  struct {
    std::string cmdline;
    u64 block_rsdp;
    std::vector<mem_range> expected;
  } cases[] = {
      {std::string("acpi_rsdp=") + hex, from_block, {{0x1000000, 0x1000000}}},
      {std::string("acpi_rsdp=0x") + hex, 0, {{0x1000000, 0x1000000}}},
      {"acpi_rsdp=nothex", from_block, {{0x2000000, 0x1000000}}},
      {"acpi_rsdp=0", from_block, {{0x2000000, 0x1000000}}},
      {"", from_block, {{0x2000000, 0x1000000}}},
      {"", 0, {}},
      {std::string("acpi=off acpi_rsdp=") + hex, from_block, {}},
  };
  for (const auto &c : cases) {
    cmdline(c.cmdline);
    bp->acpi_rsdp_addr = c.block_rsdp;
    EXPECT_EQ(collected(), c.expected) << c.cmdline;
  }
}

TEST_F(Srat, MalformedTablesGiveNothing) {
  auto ok = srat_memory_entry({0x1000000, 0x1000000, false});
  auto zero_length = srat_processor_entry();
  // Byte 1 is the subtable's length. A walk that steps by it would never advance at zero, and the
  // valid entry before it is dropped as well.
  zero_length[1] = 0;
  bp->acpi_rsdp_addr = install_srat(mem, make_srat({ok, zero_length, ok}));
  EXPECT_TRUE(collected().empty()) << "zero-length subtable";

  // A root table too short for a single entry.
  u64 srat = put(make_srat(std::vector<srat_memory>{{0x1000000, 0x1000000, false}}));
  auto xsdt = make_root(true, {srat});
  // The header takes 36 bytes and an XSDT entry 8, so 43 is one byte short of a single entry. For
  // the RSDT below, with 4-byte entries, 39 is one short of 40.
  xsdt[4] = 43;
  bp->acpi_rsdp_addr = put(make_rsdp(2, 0, put(xsdt)));
  EXPECT_TRUE(collected().empty()) << "short XSDT";
  auto rsdt = make_root(false, {srat});
  rsdt[4] = 39;
  bp->acpi_rsdp_addr = put(make_rsdp(0, (u32)put(rsdt), 0));
  EXPECT_TRUE(collected().empty()) << "short RSDT";

  // No SRAT among the root's tables.
  bp->acpi_rsdp_addr = put(make_rsdp(0, (u32)put(make_root(false, {put(make_table("APIC", {}))})), 0));
  EXPECT_TRUE(collected().empty()) << "no SRAT";
}

// Unlike a zero length, a short memory entry keeps what was collected before it; the well-formed
// entry after it is not reached.
TEST_F(Srat, TruncatedMemoryEntryEndsTheWalk) {
  auto first = srat_memory_entry({0x1000000, 0x1000000, false});
  auto truncated = srat_memory_entry({0x2000000, 0x1000000, false}, 24);
  auto after = srat_memory_entry({0x3000000, 0x1000000, false});
  bp->acpi_rsdp_addr = install_srat(mem, make_srat({first, truncated, after}));
  EXPECT_EQ(collected(), (std::vector<mem_range>{{0x1000000, 0x1000000}}));

  // An entry cut off by the table's own end is not read past it either.
  auto srat = make_srat({first, srat_memory_entry({0x2000000, 0x1000000, false})});
  // Only the length field shrinks: the last entry's bytes are still in memory, but its final 8 now
  // lie outside the table.
  u32 cut = (u32)srat.size() - 8;
  std::memcpy(&srat[4], &cut, 4);
  bp->acpi_rsdp_addr = install_srat(mem, srat);
  EXPECT_EQ(collected(), (std::vector<mem_range>{{0x1000000, 0x1000000}}));
}

TEST_F(Srat, TooManyFixedRangesMeansNone) {
  // The limit is exclusive: 2047 ranges are all reported, while 2048 already gives 0 rather than a
  // partial list. The ranges are 1 MiB long and start 1 GiB apart, so none touch.
  for (u32 n : {2047u, 2048u, 2049u}) {
    std::vector<srat_memory> ranges;
    for (u32 i = 0; i < n; i++) ranges.push_back({(u64)i << 30, 1 << 20, false});
    ranges.push_back({0, 1 << 20, true});  // hot-pluggable ones never count
    bp->acpi_rsdp_addr = install_srat(mem, make_srat(ranges));
    EXPECT_EQ(srat_collect_immovable_regions(), n < 2048 ? n : 0u) << n;
  }
}

}  // namespace
}  // namespace boot::test
