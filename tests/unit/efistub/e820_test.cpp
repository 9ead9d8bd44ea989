// The final EFI memory map as the kernel's E820 table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "boot/globals.h"
#include "cc/tdx_module.h"
#include "ccguest/accept_memory.h"
#include "efistub/exit_boot.h"
#include "firmware_fixture.h"
#include "setup_data_list.h"

namespace boot::test {
namespace {

// Hands made-up EFI memory maps to efi_map_to_e820 and checks the E820 table it leaves in
// boot_params and, past 128 entries, the setup_data record that takes the rest. A test lists
// descriptors, map() lays them out in memory and points efi_info at them, and table() reads the
// result back for comparison. The fixture's block may be converted several times within a test:
// each successful conversion starts the table afresh, while the setup_data chain carries over
// unless the test clears it.
struct descriptor {
  u32 type;
  u64 start, pages, attribute = 0;
};
struct entry {
  u64 addr, size;
  u32 type;
  bool operator==(const entry &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows entries in hex.
void PrintTo(const entry &e, std::ostream *os) {
  *os << std::hex << "{0x" << e.addr << ", 0x" << e.size << ", 0x" << e.type << "}";
}

constexpr u64 page = 0x1000;

class E820 : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    block = std::make_unique<boot_params>();
    std::memset(block.get(), 0, sizeof *block);
    // A global outlives the test that set it, so it is cleared for each one.
    tdx_probed = 0;
    // Everything below 1 TiB starts out pending, which lets a test see that a range was accepted.
    tdx.add_pending(0, 1ull << 40);
  }
  // Without a table (these first maps had no unaccepted memory) unaccepted
  // memory is accepted on the way: here by a TDX guest's module.
  host::cc::tdx_module tdx;
  // The map as efi_info describes it, with the given stride.
  void map(const std::vector<descriptor> &descriptors, u32 stride = 48) {
    // The 0xee filling makes the bytes between descriptors non-zero, so a walk with the wrong
    // stride reads nonsense instead of zeros. The stride must be at least the 40 bytes of a
    // descriptor, or the last copy below would run past the buffer.
    bytes.assign(descriptors.size() * stride + 1, 0xee);
    for (size_t i = 0; i < descriptors.size(); i++) {
      const descriptor &d = descriptors[i];
      efi_memory_descriptor e{d.type, 0, d.start, 0x77, d.pages, d.attribute};
      std::memcpy(&bytes[i * stride], &e, sizeof e);
    }
    efi_info &info = block->efi_info;
    info.efi_memdesc_size = stride;
    info.efi_memmap_size = (u32)(descriptors.size() * stride);
    // The address is stored in two 32-bit halves. It points into the fixture's own buffer, so a
    // map is valid only until the next call of map().
    info.efi_memmap = (u32)(u64)bytes.data();
    info.efi_memmap_hi = (u32)((u64)bytes.data() >> 32);
  }
  // Separate ranges (a page apart) of one type each.
  std::vector<descriptor> apart(unsigned n, u32 type = EfiConventionalMemory) {
    std::vector<descriptor> out;
    // The unused page after each range stops neighbours from merging, so n descriptors give n
    // entries: with i = 2 the range starts at 0x104000, while the one before ended at 0x103000.
    for (unsigned i = 0; i < n; i++) out.push_back({type, 0x100000 + i * 2 * page, 1});
    return out;
  }
  std::vector<entry> table() const {
    std::vector<entry> out;
    for (unsigned i = 0; i < block->e820_entries; i++) {
      const boot_e820_entry &e = block->e820_table[i];
      out.push_back({e.addr, e.size, e.type});
    }
    return out;
  }
  std::vector<u8> extension_buffer(u32 entries) {
    // Room for the record's header and the given number of entries; 0xcc shows whether anything
    // was written.
    return std::vector<u8>(sizeof(setup_data) + entries * sizeof(boot_e820_entry), 0xcc);
  }

  std::unique_ptr<boot_params> block;
  std::vector<u8> bytes;
};

TEST_F(E820, EveryEfiTypeHasItsE820Type) {
  std::vector<descriptor> one_each;
  // Type 16 lies just past the last type that gets an entry. It and the OEM type are dropped, so
  // 18 descriptors give 16 entries.
  for (u32 type = 0; type <= 16; type++) one_each.push_back({type, 0x100000 * (type + 1), 1});
  one_each.push_back({0x70000000, 0x2000000, 1});  // an OEM type
  map(one_each);
  ASSERT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_SUCCESS);
  // Indexed by EFI type: ACPI reclaim memory, type 9, becomes 3, and unaccepted memory, type 15,
  // becomes usable memory, 1.
  const u32 want[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
  auto got = table();
  ASSERT_EQ(got.size(), 16u);
  for (u32 type = 0; type < 16; type++) EXPECT_EQ(got[type], (entry{0x100000 * (type + 1), page, want[type]})) << type;
  EXPECT_EQ(block->alt_mem_k, 0x8000u);
  EXPECT_EQ(block->hdr.setup_data, 0u);
}

TEST_F(E820, SpecificPurposeMemoryIsSoftReservedUnlessAsked) {
  for (u32 type : {EfiConventionalMemory, EfiLoaderCode, EfiBootServicesData}) {
    for (u8 nosoftreserve : {0, 1}) {
      stub_nosoftreserve = nosoftreserve;
      // Both descriptors carry the attribute, but it matters only for a type that would otherwise
      // be RAM: the NVS range keeps its type either way.
      map({{type, 0x100000, 4, EFI_MEMORY_SP}, {EfiACPIMemoryNVS, 0x200000, 1, EFI_MEMORY_SP}});
      ASSERT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_SUCCESS);
      EXPECT_EQ(table()[0].type, nosoftreserve ? E820_TYPE_RAM : E820_TYPE_SOFT_RESERVED) << type;
      EXPECT_EQ(table()[1].type, E820_TYPE_NVS);
    }
  }
}

TEST_F(E820, NeighboursOfOneKindMerge) {
  // A range joins the last entry only if it starts where that entry ends and has the same E820
  // type. In the first case 0x100000 plus 2 pages is 0x102000, plus 3 is 0x105000, so all 9 pages
  // become one entry.
  struct {
    const char *why;
    std::vector<descriptor> map;
    std::vector<entry> table;
  } cases[] = {
      {"boot code, loader data and conventional",
       {{EfiBootServicesCode, 0x100000, 2}, {EfiLoaderData, 0x102000, 3}, {EfiConventionalMemory, 0x105000, 4}},
       {{0x100000, 9 * page, 1}}},
      {"a gap", {{EfiLoaderData, 0x100000, 2}, {EfiConventionalMemory, 0x103000, 1}},
       {{0x100000, 2 * page, 1}, {0x103000, page, 1}}},
      {"another E820 type",
       {{EfiConventionalMemory, 0x100000, 1}, {EfiACPIReclaimMemory, 0x101000, 1}, {EfiConventionalMemory, 0x102000, 1}},
       {{0x100000, page, 1}, {0x101000, page, 3}, {0x102000, page, 1}}},
      {"a skipped type does not end a run",
       {{EfiConventionalMemory, 0x100000, 1}, {16, 0x900000, 1}, {EfiConventionalMemory, 0x101000, 1}},
       {{0x100000, 2 * page, 1}}},
      {"only the last entry is extended",
       {{EfiConventionalMemory, 0x101000, 1}, {EfiReservedMemoryType, 0x200000, 1}, {EfiConventionalMemory, 0x100000, 1}},
       {{0x101000, page, 1}, {0x200000, page, 2}, {0x100000, page, 1}}},
      {"unaccepted memory is usable", {{EfiConventionalMemory, 0x100000, 1}, {15, 0x101000, 3}},
       {{0x100000, 4 * page, 1}}},
  };
  for (const auto &c : cases) {
    map(c.map);
    ASSERT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_SUCCESS) << c.why;
    EXPECT_EQ(table(), c.table) << c.why;
  }
  EXPECT_EQ(unaccepted_table_ptr, nullptr);
  // The first and the last page of the three-page unaccepted range.
  EXPECT_FALSE(tdx.pending(0x101000) || tdx.pending(0x103000));
}

TEST_F(E820, StrideIsTheDescriptorSizeAndTooSmallIsRefused) {
  // 40 is the descriptor's own size, the smallest stride accepted; 57 leaves the second descriptor
  // unaligned.
  for (u32 stride : {40u, 48u, 57u, 4096u}) {
    map({{EfiConventionalMemory, 0x100000, 1}, {EfiReservedMemoryType, 0x200000, 1}}, stride);
    ASSERT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_SUCCESS) << stride;
    EXPECT_EQ(table(), (std::vector<entry>{{0x100000, page, 1}, {0x200000, page, 2}})) << stride;
  }
  for (u32 stride : {0u, 24u, 39u}) {
    // Laid out with a good stride first, since map() cannot write descriptors closer together than
    // their size; only the reported size is then spoiled.
    map({{EfiConventionalMemory, 0x100000, 1}}, 48);
    block->efi_info.efi_memdesc_size = stride;
    // The successful conversions above left entries behind; from zero, the check below shows that
    // a refused map adds none.
    block->e820_entries = 0;
    EXPECT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_LOAD_ERROR) << stride;
    EXPECT_EQ(block->e820_entries, 0u);
  }
}

TEST_F(E820, RangesAreClampedBelowTheTopOfTheAddressSpace) {
  // Both oversized ranges end at 0xfffffffffffff000 instead of wrapping: the first keeps 0xffff000
  // bytes. In the last one the page count alone overflows 64 bits when turned into bytes.
  map({{EfiReservedMemoryType, 0xfffffffff0000000, 0x10000000},
       {EfiReservedMemoryType, 0, 1},
       {EfiConventionalMemory, 0x1000, 0xffffffffffffffff}});
  ASSERT_EQ(efi_map_to_e820(block.get(), nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(table(), (std::vector<entry>{{0xfffffffff0000000, 0xffff000, 2},
                                         {0, page, 2},
                                         {0x1000, 0xfffffffffffff000 - 0x1000, 1}}));
}

TEST_F(E820, BeyondOneHundredTwentyEightEntriesTheExtensionTakesTheRest) {
  // 128 entries fill the table; 130 put two into the extension, which is
  // linked last in an existing chain.
  map(apart(128));
  auto spare = extension_buffer(40);
  ASSERT_EQ(efi_map_to_e820(block.get(), spare.data(), (u32)spare.size()), EFI_SUCCESS);
  EXPECT_EQ(block->e820_entries, 128u);
  EXPECT_EQ(block->hdr.setup_data, 0u);
  EXPECT_EQ(spare[0], 0xcc);  // untouched

  phys_arena records(0x31000000, 0x10000);
  append_setup_data(block.get(), records, SETUP_TYPE_PCI_ROM, {1, 2, 3});
  u64 second = append_setup_data(block.get(), records, SETUP_TYPE_PCI_ROM, {4});
  map(apart(130));
  ASSERT_EQ(efi_map_to_e820(block.get(), spare.data(), (u32)spare.size()), EFI_SUCCESS);
  EXPECT_EQ(block->e820_entries, 128u);
  auto *record = reinterpret_cast<setup_data *>(spare.data());
  EXPECT_EQ(reinterpret_cast<setup_data *>(second)->next, (u64)record);
  EXPECT_EQ(record->next, 0u);
  EXPECT_EQ(record->type, SETUP_TYPE_E820_EXTENSION);
  // Two entries of 20 bytes: the length covers what was used, not the 40 entries there was room
  // for.
  EXPECT_EQ(record->len, 40u);
  auto *extra = reinterpret_cast<boot_e820_entry *>(record->data);
  // The extension goes on with descriptor 128, the first that did not fit, at 0x200000.
  EXPECT_EQ(extra[0].addr, 0x100000 + 128 * 2 * page);
  EXPECT_EQ(extra[1].addr, 0x100000 + 129 * 2 * page);
  EXPECT_EQ(extra[1].type, E820_TYPE_RAM);
}

TEST_F(E820, ExtensionHeadsAnEmptyChain) {
  map(apart(129));
  auto spare = extension_buffer(1);
  ASSERT_EQ(efi_map_to_e820(block.get(), spare.data(), (u32)spare.size()), EFI_SUCCESS);
  EXPECT_EQ(block->hdr.setup_data, (u64)spare.data());
}

TEST_F(E820, ExtensionMustHoldEveryDescriptorStillToCome) {
  // The table takes 128 descriptors, so 131 need room for 3 more.
  struct {
    const char *why;
    unsigned descriptors;
    int extension_entries;  // -1: none
    efi_status result;
  } cases[] = {
      {"129 entries, no extension", 129, -1, EFI_BUFFER_TOO_SMALL},
      {"131 entries, room for 2", 131, 2, EFI_BUFFER_TOO_SMALL},
      {"131 entries, room for 3", 131, 3, EFI_SUCCESS},
      {"130 entries, room for 2", 130, 2, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    // A success links the record in this round's buffer, which is gone by the next round; the
    // chain must not lead there.
    block->hdr.setup_data = 0;
    map(apart(c.descriptors));
    auto spare = extension_buffer(c.extension_entries < 0 ? 0 : c.extension_entries);
    void *extension = c.extension_entries < 0 ? nullptr : spare.data();
    EXPECT_EQ(efi_map_to_e820(block.get(), extension, (u32)spare.size()), c.result) << c.why;
  }
}

}  // namespace
}  // namespace boot::test
