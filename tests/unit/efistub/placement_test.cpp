// Where the kernel goes on the UEFI roads: the memory-limit words, the
// old-firmware rule, the virtual offset and the seed they shape.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "boot/layout.h"
#include "boot_globals.h"
#include "efistub/placement.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::fake;

// Checks where the kernel is placed, first the single rules and then the whole of
// stub_randomize_placement(). The memory-limit search leaves its result in the global
// memory_limit_option, which the placement later heeds without being passed it, so the search has
// to run first. The seed carries both results: a low half of zero keeps the physical placement,
// and the high half chooses the virtual offset. The fixture scripts the processor's answers so
// that a test decides which source of randomness there is.
TEST(MemoryLimitWords, OnlyTheFirstOccurrenceOfEachWordCountsAndOnlyWhereAWordStarts) {
  struct {
    const char *cmdline;  // null: no command line
    const char *word;     // null: none counts
  } cases[] = {
      {"mem=1G", "mem="},
      {"quiet mem=1G", "mem="},
      {"quiet\tmem=1G", "mem="},
      {"xmem=1 mem=1G", nullptr},  // the free-standing second one is never looked at
      {"memmap=1G$0x1000000", "memmap="},
      {"xmem=1 memmap=1G$0x1000000", "memmap="},
      {"hugepagesz=2M hugepages=16", "hugepages="},
      {"hugepages=16 mem=1G", "mem="},  // the words are tried in their order
      {"nomem=1 nomemmap=1 nohugepages=1", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const char *word = find_memory_limit_option(c.cmdline);
    EXPECT_STREQ(word, c.word) << (c.cmdline ? c.cmdline : "(none)");
    // The global holds the very pointer that was returned, null included. A line with no counting
    // word therefore has to clear what the row before it left there.
    EXPECT_EQ(memory_limit_option, word);
  }
  EXPECT_EQ(sizeof memory_limit_words, 3u * 14u);
}

// A vendor string that ends right before a page that cannot be read.
class GuardedText {
 public:
  // The text is pushed up against the unreadable second page, so reading even one unit past the
  // terminator faults. "Apple" takes (5 + 1) * 2 = 12 bytes and starts 4084 bytes into the first
  // page. The text and its terminator have to fit in 4096 bytes.
  explicit GuardedText(const std::u16string &text) {
    area_ = static_cast<u8 *>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(area_ + 4096, 4096, PROT_NONE);
    u64 bytes = (text.size() + 1) * 2;
    text_ = reinterpret_cast<efi_char16 *>(area_ + 4096 - bytes);
    memcpy(text_, text.c_str(), bytes);
  }
  ~GuardedText() { munmap(area_, 2 * 4096); }
  const efi_char16 *text() const { return text_; }

 private:
  u8 *area_;
  efi_char16 *text_;
};

TEST(FirmwareVendor, ComparedUpToTheFirstDifferenceOrTheTerminator) {
  struct {
    std::u16string vendor;
    bool ami, apple;
  } cases[] = {
      {u"American Megatrends", true, false}, {u"American Megatrends Inc.", false, false},
      {u"American", false, false},           {u"", false, false},
      {u"Apple", false, true},               {u"Apple Inc.", false, false},
      {u"Appl", false, false},               {u"EDK II", false, false},
  };
  for (const auto &c : cases) {
    GuardedText vendor(c.vendor);
    // Each vendor is compared with both names, so the shorter vendors also meet a longer name. For
    // the empty vendor just the two bytes of the terminator are readable, and the comparison has
    // to end there.
    EXPECT_EQ(firmware_vendor_is(vendor.text(), u"American Megatrends"), c.ami);
    EXPECT_EQ(firmware_vendor_is(vendor.text(), u"Apple"), c.apple);
  }
  EXPECT_FALSE(firmware_vendor_is(nullptr, u"Apple"));
}

TEST(OldFirmwareRule, UefiRevision2Point0OrOlderFromTheOneVendor) {
  struct {
    u32 revision;
    std::u16string vendor;
    bool unsafe;
  } cases[] = {
      {0x20000, u"American Megatrends", true},  {0x1000a, u"American Megatrends", true},
      {0x2000a, u"American Megatrends", false}, {0x20000, u"American Megatrends Inc.", false},
      {0x20000, u"EDK II", false},
  };
  for (const auto &c : cases) {
    GuardedText vendor(c.vendor);
    EXPECT_EQ(physical_kaslr_unsafe_firmware(c.revision, vendor.text()), c.unsafe) << std::hex << c.revision;
  }
}

TEST(VirtualOffset, AlignedFromTheLinkBaseAndInsideTheWindowOverTheWholeSeedRange) {
  // random_virtual_offset() reads the footprint from this global, so the value is put back at the
  // end for the tests that follow.
  const u64 saved = kernel_footprint;
  for (u64 footprint : {0x3030000ull, 0x200000ull, 0x3e000000ull}) {
    kernel_footprint = footprint;
    u64 previous = 0, highest = 0;
    // 0x10001 * 0xffff is exactly 0xffffffff, so the 65536 steps take in both ends of the range.
    // The counter has 64 bits because a 32-bit one would wrap and never pass the limit.
    for (u64 high = 0; high <= 0xffffffffull; high += 0x10001) {
      u64 offset = random_virtual_offset(high << 32 | 0xdeadbeef);
      ASSERT_EQ(offset % 0x200000, 0u) << high;
      ASSERT_GE(offset, 0x1000000u) << high;
      ASSERT_LE(offset + footprint, 0x40000000u) << high;
      ASSERT_GE(offset, previous) << high;  // the seed's high half orders the offsets
      previous = offset;
      highest = offset;
    }
    EXPECT_EQ(random_virtual_offset(0), 0x1000000u);
    // The last slot: the window less 16 MiB less the footprint, scaled by
    // (2^32 - 1) / 2^32 and rounded down to 2 MiB, above the link base.
    u64 top = random_virtual_offset(0xffffffff00000000ull);
    // For the footprint 0x3030000 the room is 0x3bfd0000, which scales to 0x3bfcffff. Adding the
    // base gives 0x3cfcffff, rounded down to 0x3ce00000, and the kernel then ends at 0x3fe30000,
    // inside the window.
    EXPECT_EQ(top, ((((0x3f000000 - footprint) * 0xffffffffull) >> 32) + 0x1000000) & ~0x1fffffull);
    EXPECT_GE(top, highest);
    EXPECT_GT(0x40000000u, top + footprint - 1);
  }
  kernel_footprint = saved;
}

class Placement : public FirmwareTest {
 protected:
  // CPUID leaf 0 reports 1 as the highest basic leaf, so leaf 1 may be asked for its feature bits.
  // It does not announce RDRAND until a test calls rdrand_gives().
  void SetUp() override {
    FirmwareTest::SetUp();
    reset_processor_state();
    block = {};
    active_boot_params = &block;
    fake().set_cpuid(0, 0, {1, 0, 0, 0});
  }
  // Bit 30 of ECX in leaf 1 announces RDRAND. The other feature bits stay clear, the time-stamp
  // counter's among them, and the script holds a single value.
  void rdrand_gives(u64 value) {
    fake().set_cpuid(1, 0, {0, 0, 1u << 30, 0});
    fake().rdrand_script = {value};
  }
  boot_params block;
  // SetUp() does not reset these two, so in a loop each pass starts with what the pass before it
  // left.
  u64 seed = 0, offset = 0;
};

TEST_F(Placement, MemoryLimitWordsKeepThePhysicalPlacementInMapOrder) {
  struct {
    const char *cmdline;
    bool physical_random;
    const char *line;  // at log level 10
  } cases[] = {
      {"console=ttyS0", true, ""},
      {"mem=1G", false, "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"quiet memmap=1G$0x1000000", false,
       "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"xmem=1 mem=1G", true, ""},
  };
  for (const auto &c : cases) {
    // The framework has already run SetUp() once, so tearing down first keeps the calls in pairs.
    // The log level, the search and the RDRAND script have to come after the new set-up.
    TearDown();
    SetUp();
    stub_log_level = 10;
    find_memory_limit_option(c.cmdline);
    rdrand_gives(0x123456789abcdef0ull);
    stub_randomize_placement(&block, &seed, &offset);
    // Only the low half is given up when a memory limit counts. The high half stays nonzero, so
    // the virtual offset is still random and KASLR_FLAG is set in every row.
    EXPECT_EQ((seed & 0xffffffff) != 0, c.physical_random) << c.cmdline;
    EXPECT_NE(seed >> 32, 0u) << c.cmdline;
    EXPECT_EQ(offset, random_virtual_offset(seed)) << c.cmdline;
    EXPECT_EQ(block.hdr.loadflags & KASLR_FLAG, KASLR_FLAG) << c.cmdline;
    EXPECT_EQ(console(), c.line) << c.cmdline;
  }
  // At the default level the information line is not shown.
  TearDown();
  SetUp();
  find_memory_limit_option("mem=1G");
  stub_randomize_placement(&block, &seed, &offset);
  EXPECT_EQ(console(), "");
}

TEST_F(Placement, NokaslrLeavesSeedOffsetAndFlagAtTheirStart) {
  stub_nokaslr = 1;
  block.hdr.loadflags = 0x81;
  rdrand_gives(0x123456789abcdef0ull);
  // Both start with a wrong value to show that they are written even under nokaslr: the seed
  // becomes 0 and the offset the link base.
  seed = offset = 0x5555;
  stub_randomize_placement(&block, &seed, &offset);
  EXPECT_EQ(seed, 0u);
  EXPECT_EQ(offset, 0x1000000u);
  EXPECT_EQ(block.hdr.loadflags, 0x81);
  // RDRAND was on offer, so a count of zero shows that the option is heeded before any randomness
  // is gathered.
  EXPECT_EQ(fake().rdrand_calls, 0u);
  EXPECT_TRUE(fw->call_log().empty());
}

// Changes just the revision and the vendor the firmware reports, to the pair that the old-firmware
// rule matches. The rest of the set-up is that of Placement.
class OldFirmware : public Placement {
  host::fake_firmware::config firmware_config() override {
    host::fake_firmware::config c;
    c.revision = 0x20000;
    c.vendor = u"American Megatrends";
    return c;
  }
};

TEST_F(OldFirmware, KeepsTheVirtualOffsetRandomButNotThePhysicalPlacement) {
  for (s32 level : {5, 10}) {
    TearDown();
    SetUp();
    stub_log_level = level;
    rdrand_gives(0x123456789abcdef0ull);
    stub_randomize_placement(&block, &seed, &offset);
    EXPECT_EQ(seed & 0xffffffff, 0u);
    EXPECT_NE(offset, 0x1000000u);
    EXPECT_EQ(block.hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
    // The message is a debug one: level 5 hides it and level 10 shows it, while the placement is
    // the same at both.
    EXPECT_EQ(console(), level > 7 ? "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical "
                                     "KASLR\r\n"
                                   : "");
  }
}

TEST_F(Placement, WithoutRdrandAndTscTheTimerIsReadThroughTheNativePortSlots) {
  // The UEFI roads never fill the port table: its empty slots are the native
  // instructions.
  stub_randomize_placement(&block, &seed, &offset);
  unsigned readbacks = 0;
  // 0xc2 written to port 0x43 is the timer's read-back command for counter 0. The number of polls
  // is left open, so one is enough.
  for (const auto &a : fake().writes_to(0x43, 0x43)) readbacks += a.value == 0xc2;
  EXPECT_GE(readbacks, 1u);
}

}  // namespace
}  // namespace boot::test
