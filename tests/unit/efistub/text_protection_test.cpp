// Making placed code executable: through the memory-attribute protocol
// (read-only and executable, failures returned; and taken back, writable
// and no-execute, before the pages go back), through the DXE services
// (protected system memory becomes write-back, failures only warned), or
// not at all.
#include <gtest/gtest.h>

#include "efistub/text_protection.h"
#include "firmware/memory_protection.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::attribute_change;
using host::gcd_change;

// Checks unprotect_range() and its counterpart reprotect_range() by the changes that the fake
// services record. Two globals choose the road: the memory-attribute protocol if it is set, else
// the DXE services, else nothing is done. Both roads widen the range to whole pages. The protocol
// road changes the range in two steps and can return a failure, while the DXE road walks the
// memory map one descriptor at a time and reports success even when it stops early.
constexpr u64 XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO, WB = EFI_MEMORY_WB;

// Fields not named here stay zero.
efi_gcd_memory_space_descriptor gcd(u64 base, u64 length, u32 type, u64 attributes) {
  efi_gcd_memory_space_descriptor d{};
  d.BaseAddress = base;
  d.Length = length;
  d.GcdMemoryType = type;
  d.Attributes = attributes;
  return d;
}

class TextProtection : public FirmwareTest {};

TEST_F(TextProtection, MemoryAttributeProtocolMakesWholePagesReadOnlyAndExecutable) {
  stub_memory_attribute = host::add_memory_attribute_protocol(*fw);
  stub_dxe_services = host::add_dxe_services(*fw, {gcd(0, 1ull << 32, EfiGcdMemoryTypeSystemMemory, XP)});
  // The range runs from 0x1000800 to 0x1001800. Rounded outwards it is 0x1000000 to 0x1002000,
  // hence the length 0x2000. The pages become read-only before they become executable, so they are
  // not writable and executable in between.
  EXPECT_EQ(unprotect_range(0x1000800, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(host::memory_attribute_changes(),
            (std::vector<attribute_change>{{attribute_change::set, 0x1000000, 0x2000, RO},
                                           {attribute_change::clear, 0x1000000, 0x2000, XP}}));
  // The protocol takes precedence: the DXE services are not asked.
  EXPECT_EQ(fw->calls("DxeServices.GetMemorySpaceDescriptor"), 0u);
  // Taken back over the same pages.
  EXPECT_EQ(reprotect_range(0x1000800, 0x1000), EFI_SUCCESS);
  const auto &changes = host::memory_attribute_changes();
  // The record keeps growing, so the two changes made by unprotect_range() are skipped.
  EXPECT_EQ(std::vector<attribute_change>(changes.begin() + 2, changes.end()),
            (std::vector<attribute_change>{{attribute_change::clear, 0x1000000, 0x2000, RO},
                                           {attribute_change::set, 0x1000000, 0x2000, XP}}));
  EXPECT_EQ(console(), "");
}

// Taking the protection back, only pages still read-only are a failure:
// executable ones can go back all the same.
TEST_F(TextProtection, MemoryAttributeFailuresAreWarnedAndReturned) {
  struct {
    efi_status (*routine)(u64, u64);
    const char *failing;
    const char *warning;
    // Changes recorded in spite of the failure: none if the first step fails, one if the second
    // does, which shows that the first is not undone.
    unsigned changes;
    // Holds for the rows that give no value. The last row overrides it: by then the pages are
    // writable again, and staying executable is only worth a warning.
    efi_status returned = EFI_ACCESS_DENIED;
  } cases[] = {
      {unprotect_range, "MemoryAttribute.SetMemoryAttributes",
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", 0},
      {unprotect_range, "MemoryAttribute.ClearMemoryAttributes",
       "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", 1},
      {reprotect_range, "MemoryAttribute.ClearMemoryAttributes",
       "EFI stub: WARNING: Failed to clear EFI_MEMORY_RO attribute\r\n", 0},
      {reprotect_range, "MemoryAttribute.SetMemoryAttributes",
       "EFI stub: WARNING: Failed to set EFI_MEMORY_XP attribute\r\n", 1, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    stub_memory_attribute = host::add_memory_attribute_protocol(*fw);
    fw->fail_always(c.failing, EFI_ACCESS_DENIED);
    EXPECT_EQ(c.routine(0x2000000, 0x3000), c.returned) << c.failing;
    EXPECT_EQ(console(), c.warning);
    EXPECT_EQ(host::memory_attribute_changes().size(), c.changes);
  }
}

TEST_F(TextProtection, WithoutEitherServiceNothingIsAsked) {
  EXPECT_EQ(unprotect_range(0x1000000, 0x1600000), EFI_SUCCESS);
  EXPECT_TRUE(fw->call_log().empty());
}

TEST_F(TextProtection, AnEmptyRangeAsksNothing) {
  stub_memory_attribute = host::add_memory_attribute_protocol(*fw);
  stub_dxe_services = host::add_dxe_services(*fw, {gcd(0, 1ull << 32, EfiGcdMemoryTypeSystemMemory, XP)});
  // The start is not on a page boundary, so rounding outwards would turn even zero bytes into the
  // page at 0x1000000. The size has to be tested before the rounding.
  EXPECT_EQ(unprotect_range(0x1000800, 0), EFI_SUCCESS);
  EXPECT_EQ(reprotect_range(0x1000800, 0), EFI_SUCCESS);
  // With the protocol gone the same empty range goes to the DXE road, which has to ask nothing
  // either.
  stub_memory_attribute = nullptr;
  EXPECT_EQ(unprotect_range(0x1000800, 0), EFI_SUCCESS);
  EXPECT_TRUE(fw->call_log().empty());
}

// In the first row the range widens to 0x10f0000 up to 0x1111000. The first descriptor is not
// protected and is passed over, and the second is changed from its base 0x1100000 for 0x11000
// bytes, after two lookups. A change sets write-back alone, replacing the old attributes.
TEST_F(TextProtection, DxeServicesReplaceProtectionsOfSystemMemoryInsideTheRange) {
  struct dxe_case {
    const char *name;
    std::vector<efi_gcd_memory_space_descriptor> map;
    u64 start, size;
    std::vector<gcd_change> changes;
    // Shows where the walk ended. The descriptor that wraps would end at 0xfff000, below the
    // start, and the empty one would leave the position where it is, so following either could
    // repeat lookups without end.
    unsigned lookups;
  };
  const dxe_case cases[] = {
      {"only the no-execute second descriptor, within the range",
       {gcd(0x1000000, 0x100000, EfiGcdMemoryTypeSystemMemory, WB),
        gcd(0x1100000, 0x100000, EfiGcdMemoryTypeSystemMemory, WB | XP)},
       0x10f0800, 0x20000, {{0x1100000, 0x11000, WB}}, 2},
      {"a protected descriptor that starts below the range changes only what lies inside",
       {gcd(0x1000000, 0x200000, EfiGcdMemoryTypeSystemMemory, WB | XP)},
       0x1080800, 0x1000, {{0x1080000, 0x2000, WB}}, 1},
      {"read-only more-reliable memory counts, widened to pages",
       {gcd(0x2000000, 0x200000, EfiGcdMemoryTypeMoreReliable, RO)},
       0x2000010, 0x10, {{0x2000000, 0x1000, WB}}, 1},
      {"memory-mapped I/O is left alone",
       {gcd(0xfe000000, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo, XP)}, 0xfe001000, 0x2000, {}, 1},
      {"unprotected system memory is left alone",
       {gcd(0x1000000, 0x1000000, EfiGcdMemoryTypeSystemMemory, WB)}, 0x1000000, 0x3000, {}, 1},
      {"a lookup that fails ends the walk",
       {gcd(0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, XP)}, 0x1000000, 0x3000, {{0x1000000, 0x1000, WB}}, 2},
      {"an empty descriptor ends the walk instead of repeating it",
       {gcd(0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, XP), gcd(0x1001000, 0, EfiGcdMemoryTypeSystemMemory, XP)},
       0x1000000, 0x3000, {{0x1000000, 0x1000, WB}}, 2},
      {"a descriptor that wraps past the top ends the walk",
       {gcd(0x1000000, ~0ull - 0xfff, EfiGcdMemoryTypeMemoryMappedIo, 0)}, 0x1000000, 0x3000, {}, 1},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    stub_dxe_services = host::add_dxe_services(*fw, c.map);
    // Success is returned in each row, also where a lookup failed or the walk broke off, and no
    // warning is printed for that.
    EXPECT_EQ(unprotect_range(c.start, c.size), EFI_SUCCESS) << c.name;
    EXPECT_EQ(host::gcd_attribute_changes(), c.changes) << c.name;
    EXPECT_EQ(fw->calls("DxeServices.GetMemorySpaceDescriptor"), c.lookups) << c.name;
    EXPECT_EQ(console(), "") << c.name;
  }
}

TEST_F(TextProtection, ADxeFailureIsWarnedEndsTheWalkAndCountsAsSuccess) {
  stub_dxe_services = host::add_dxe_services(*fw, {gcd(0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, XP),
                                                   gcd(0x1001000, 0x1000, EfiGcdMemoryTypeSystemMemory, XP)});
  fw->fail("DxeServices.SetMemorySpaceAttributes", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(unprotect_range(0x1000000, 0x2000), EFI_SUCCESS);
  // The second address is the end of the range, one past its last byte. The number is
  // EFI_UNSUPPORTED: the error bit at the top and code 3.
  EXPECT_EQ(console(), "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\r\n");
  // The second descriptor is protected too, but it is not even looked up once the first change has
  // failed.
  EXPECT_EQ(fw->calls("DxeServices.GetMemorySpaceDescriptor"), 1u);
}

}  // namespace
}  // namespace boot::test
