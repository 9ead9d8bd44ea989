// The stub's paging-depth switch: the trampoline page prepared under boot
// services (code first, table second), and the switch after them, up over
// the firmware's level-4 table or down to it, with the stub's descriptor
// table loaded and interrupts off while paging is off.
#include <gtest/gtest.h>

#include <cstring>

#include "boot_globals.h"
#include "decompressor/paging_switch.h"
#include "efistub/paging_depth.h"
#include "firmware/memory_protection.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// Bit 12 of CR4, which is set while the processor walks five levels. The tests put it in the fake
// CR4 to choose the depth the switch finds.
constexpr u64 LA57 = 1ull << 12;
// Bit 51 lies inside the address field of a table entry, so a step that forgets to mask it out
// yields a visibly wrong table address.
constexpr u64 ENCRYPTION_BIT = 1ull << 51;

struct trampoline_call_seen {
  unsigned calls;
  u64 code, top;
  bool interrupts;
  cpu::descriptor_pointer gdt;
} seen;

// The right-hand side is built before the assignment, so the count grows from the old value while
// the other fields keep the latest call. Interrupt flag and descriptor table must be sampled here,
// because the switch puts the flag back before it returns.
void record_call(u64 code, u64 top) {
  seen = {seen.calls + 1, code, top, host::fake().interrupts_enabled, host::fake().gdt};
}

class PagingDepth : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    reset_processor_state();
    reset_paging_globals();
    seen = {};
    host_trampoline_hook = record_call;
  }
  // Several tests call this and SetUp themselves between rows, so the pair must leave nothing
  // behind: a page address kept from the previous row would make the next one look prepared.
  void TearDown() override {
    host_trampoline_hook = nullptr;
    reset_paging_globals();
    FirmwareTest::TearDown();
  }
  void processor(u32 max_leaf, bool la57) {
    // Leaf 0 reports the highest leaf in EAX; leaf 7 reports 5-level paging in ECX bit 16. The two
    // are set independently, so a row can show the bit in a leaf the processor says it lacks.
    host::fake().set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    host::fake().set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0, 0});
  }
  u8 *page(u64 offset = 0) const { return reinterpret_cast<u8 *>(paging_trampoline_page + offset); }
};

TEST_F(PagingDepth, APageIsPreparedOnlyFor64BitFirmwareOnAProcessorWith5LevelPaging) {
  struct {
    u8 firmware_64bit;
    u32 max_leaf;
    bool la57;
    bool prepared;
  } cases[] = {{1, 7, true, true}, {1, 7, false, false}, {1, 6, true, false}, {0, 7, true, false}};
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    processor(c.max_leaf, c.la57);
    firmware_is_64bit = c.firmware_64bit;
    // Needing no page counts as success too, so the page address is what tells the rows apart.
    // With a maximum leaf of 6 the feature bit is set but must be ignored.
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(paging_trampoline_page != 0, c.prepared) << int(c.firmware_64bit) << c.max_leaf << c.la57;
    EXPECT_EQ(fw->calls("AllocatePages"), c.prepared ? 1u : 0u);
  }
}

TEST_F(PagingDepth, TheCodePageHoldsTheRelocatedCodeOnlyThenNoOps) {
  processor(7, true);
  stub_memory_attribute = host::add_memory_attribute_protocol(*fw);
  // Free memory above 4 GiB, where the firmware's top-down allocation would
  // go without the limit (described only; nothing is placed there).
  fw->set_memory(EfiConventionalMemory, 0x100000000, 0x4000000);

  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  u64 base = paging_trampoline_page;
  // Both pages have to end below 4 GiB, since the code passes through 32-bit mode with paging off.
  EXPECT_LT(base + 0x2000, 0x100000000ull);
  EXPECT_EQ(live(), (std::vector<host::allocation>{{host::allocation::pages, base, 0x2000, EfiLoaderData}}));
  // The slot's offset doubles as the length of the code copied. Four bytes at 0x60 are the one
  // relocated field: for a base of 0x7f000 they read 0x7f01d. The bytes on either side, up to
  // 0x66, must match the source.
  const u32 code_bytes = paging_switch_trampoline_reloc_slot;
  ASSERT_EQ(code_bytes, 0x66u);
  u32 target;
  memcpy(&target, page(0x60), 4);
  EXPECT_EQ(target, 0x1d + (u32)base);
  EXPECT_EQ(memcmp(page(), paging_switch_trampoline, 0x60), 0);
  EXPECT_EQ(memcmp(page(0x64), paging_switch_trampoline + 0x64, code_bytes - 0x64), 0);
  for (u64 i = code_bytes; i < 0x1000; i++) ASSERT_EQ(*page(i), 0x90) << i;
  // The code page becomes read-only and executable. The range stops at 0x1000 because the table
  // page behind it is still written when the switch happens.
  EXPECT_EQ(host::memory_attribute_changes(),
            (std::vector<host::attribute_change>{{host::attribute_change::set, base, 0x1000, EFI_MEMORY_RO},
                                                 {host::attribute_change::clear, base, 0x1000, EFI_MEMORY_XP}}));
}

TEST_F(PagingDepth, AFailedAllocationIsTheOnlyFailure) {
  processor(7, true);
  fw->fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(paging_trampoline_page, 0u);
  // A failed protection change is not one.
  TearDown();
  SetUp();
  processor(7, true);
  stub_memory_attribute = host::add_memory_attribute_protocol(*fw);
  fw->fail_always("MemoryAttribute.SetMemoryAttributes", EFI_UNSUPPORTED);
  EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  EXPECT_NE(paging_trampoline_page, 0u);
}

TEST_F(PagingDepth, TheSwitchHappensOnlyWhenTheDepthIsNotTheWantedOne) {
  struct {
    bool now5;
    u8 no5lvl;
    bool prepared;
    // A nonzero no5lvl asks for four levels, zero for five. The first two rows differ from the
    // current depth and switch; the middle two already match; the last two differ but have no page
    // to switch through.
    bool switches;
  } cases[] = {{false, 0, true, true},  {true, 1, true, true},   {true, 0, true, false},
               {false, 1, true, false}, {false, 0, false, false}, {true, 1, false, false}};
  alignas(4096) static u64 level5[512], level4[512];
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    processor(7, true);
    if (c.prepared) { ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS); }
    stub_no5lvl = c.no5lvl;
    // Going down finds the level-4 table through entry 0, so it must be valid even here. The low
    // bits 0x63 are flags and are not part of the address.
    level5[0] = reinterpret_cast<u64>(level4) | 0x63;
    host::fake().cr4 = c.now5 ? 0x20 | LA57 : 0x20;
    host::fake().cr3 = reinterpret_cast<u64>(c.now5 ? level5 : level4);
    switch_paging_depth();
    EXPECT_EQ(seen.calls, c.switches ? 1u : 0u) << c.now5 << int(c.no5lvl) << c.prepared;
  }
}

TEST_F(PagingDepth, GoingUpPutsTheFirmwaresLevel4TableUnderANewLevel5Table) {
  alignas(4096) static u64 level4[512];
  processor(7, true);
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  encryption_mask = ENCRYPTION_BIT;
  host::fake().cr4 = 0x20;
  // CR3 carries the encryption bit and the cache-control bits 0x18 besides the address. None of
  // them may leak into the new entry, which is expected to be the bare address with 0x67.
  host::fake().cr3 = reinterpret_cast<u64>(level4) | ENCRYPTION_BIT | 0x18;
  host::fake().interrupts_enabled = true;
  switch_paging_depth();

  u64 table = paging_trampoline_page + 0x1000;
  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.code, paging_trampoline_page);
  EXPECT_EQ(seen.top, table);
  const u64 *entries = reinterpret_cast<const u64 *>(table);
  EXPECT_EQ(entries[0], reinterpret_cast<u64>(level4) | 0x67);
  for (int i = 1; i < 512; i++) ASSERT_EQ(entries[i], 0u) << i;
  // The stub's three descriptors were in force, and interrupts off, while
  // paging was off; the interrupt flag is back as it was.
  EXPECT_EQ(seen.gdt.limit, 0x17);
  EXPECT_EQ(seen.gdt.base, reinterpret_cast<u64>(stub_gdt));
  EXPECT_EQ(stub_gdt[1], 0x00cf9b000000ffffull);
  EXPECT_EQ(stub_gdt[2], 0x00af9b000000ffffull);
  EXPECT_FALSE(seen.interrupts);
  EXPECT_TRUE(host::fake().interrupts_enabled);
}

TEST_F(PagingDepth, GoingDownUsesTheLevel4TableInPlaceOrThroughACopyBelow4GiB) {
  alignas(4096) static u64 level5[512], level4_high[512];
  // The high case relies on the test's own static data being loaded above 4 GiB; elsewhere it
  // would silently test the low path.
  ASSERT_GT(reinterpret_cast<u64>(level4_high), 0xffffffffull);
  // Every entry differs, so a copy that is short or shifted fails the comparison.
  for (int i = 0; i < 512; i++) level4_high[i] = 0x1000ull * i | 0x83;
  for (bool high : {false, true}) {
    TearDown();
    SetUp();
    u64 *level4 = high ? level4_high : static_cast<u64 *>(fw->firmware_memory(4096, 4096));
    ASSERT_EQ(high, reinterpret_cast<u64>(level4) > 0xffffffffull);
    processor(7, true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    stub_no5lvl = 1;
    // The entry carries the encryption bit, which is no address bit.
    encryption_mask = ENCRYPTION_BIT;
    level5[0] = reinterpret_cast<u64>(level4) | ENCRYPTION_BIT | 0x63;
    host::fake().cr4 = 0x20 | LA57;
    host::fake().cr3 = reinterpret_cast<u64>(level5) | ENCRYPTION_BIT;
    switch_paging_depth();
    ASSERT_EQ(seen.calls, 1u);
    u64 table = paging_trampoline_page + 0x1000;
    if (!high) {
      EXPECT_EQ(seen.top, reinterpret_cast<u64>(level4));
    } else {
      // A table above 4 GiB cannot be named by a 32-bit CR3 load, so its 512 entries are copied to
      // the trampoline's second page and that page becomes the top.
      EXPECT_EQ(seen.top, table);
      EXPECT_EQ(memcmp(reinterpret_cast<void *>(table), level4_high, 4096), 0);
    }
    EXPECT_FALSE(seen.interrupts);
  }
}

}  // namespace
}  // namespace boot::test
