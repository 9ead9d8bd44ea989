// Fetching the memory map and allocating pages under boot services.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "efistub/memory_map.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::allocation;
using host::memory_region;

constexpr u64 MiB = 1 << 20;
constexpr u64 GiB = 1ull << 30;

class MemoryMap : public FirmwareTest {
 protected:
  std::vector<efi_memory_descriptor> descriptors(const memmap_record *map) {
    std::vector<efi_memory_descriptor> out;
    for (u64 at = 0; at + map->descriptor_size <= map->map_bytes; at += map->descriptor_size) {
      efi_memory_descriptor d;
      std::memcpy(&d, map->descriptors + at, sizeof d);
      out.push_back(d);
    }
    return out;
  }
};

TEST_F(MemoryMap, FetchedMapDescribesItselfWithRoomToSpare) {
  for (bool install : {false, true}) {
    u64 regions = fw->memory_map().size();
    memmap_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, install), EFI_SUCCESS);
    EXPECT_EQ(map->buffer_bytes, regions * 48 + 32 * 48);
    EXPECT_EQ(map->descriptor_size, 48u);
    EXPECT_EQ(map->descriptor_version, 1u);
    EXPECT_EQ(map->map_key, fw->map_key());
    // The record's own pool allocation is in the map it holds.
    EXPECT_EQ(map->map_bytes, fw->memory_map().size() * 48);
    auto got = descriptors(map);
    ASSERT_EQ(got.size(), fw->memory_map().size());
    for (size_t i = 0; i < got.size(); i++) {
      const memory_region &r = fw->memory_map()[i];
      EXPECT_EQ(got[i].Type, r.type);
      EXPECT_EQ(got[i].PhysicalStart, r.start);
      EXPECT_EQ(got[i].NumberOfPages, r.pages);
    }
    EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pool, (u64)map, 0x28 + map->buffer_bytes,
                                                 install ? EfiACPIReclaimMemory : EfiLoaderData}}));
    EXPECT_EQ(fw->config_table(boot_memory_map_table_guid), install ? map : nullptr);
    if (install) fw->set_config_table(boot_memory_map_table_guid, nullptr);
    fw->boot_services()->FreePool(map);
  }
}

TEST_F(MemoryMap, FetchRefusesWhatItCannotWalk) {
  struct {
    const char *why;
    u64 descriptor_size;
    std::optional<efi_status> size_query;  // none: the firmware's own answer
    efi_status result;
  } cases[] = {
      {"size query answers success", 48, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"size query fails", 48, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
      {"descriptor size 0", 0, std::nullopt, EFI_LOAD_ERROR},
      {"descriptor size 39", 39, std::nullopt, EFI_LOAD_ERROR},
      {"descriptor size 40", 40, std::nullopt, EFI_SUCCESS},
      {"descriptor size 57", 57, std::nullopt, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    fw.emplace();
    stub_system_table = fw->system_table();
    fw->descriptor_size = c.descriptor_size;
    if (c.size_query) fw->fail("GetMemoryMap", 1, *c.size_query);
    memmap_record *map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, true), c.result) << c.why;
    if (c.result == EFI_SUCCESS) {
      EXPECT_EQ(map->descriptor_size, c.descriptor_size);
      continue;
    }
    EXPECT_TRUE(live().empty()) << c.why;
    EXPECT_EQ(fw->config_table(boot_memory_map_table_guid), nullptr) << c.why;
  }
}

// Sizes the firmware reports are added up without wrapping: a stride so
// large that the room for 32 more descriptors passes 2^64 would otherwise
// make a record of a few bytes that the firmware is told is vast.
TEST_F(MemoryMap, RoomThatWouldPassTwoToTheSixtyFourIsRefused) {
  fw->raw_map = std::vector<u8>(8, 0);
  for (u64 stride : {(1ull << 59) - 1, (1ull << 59) + 1, ~0ull}) {
    fw->descriptor_size = stride;
    memmap_record *map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_LOAD_ERROR) << std::hex << stride;
    EXPECT_TRUE(live().empty());
    EXPECT_EQ(fw->config_table(boot_memory_map_table_guid), nullptr);
  }
}

TEST_F(MemoryMap, MapGrowingBetweenQueryAndFetch) {
  // Growth within the slack of 32 descriptors is taken; past it the fetch
  // fails, and the table it had installed is removed before it is freed.
  fw->grow_after_size_query = 10;
  memmap_record *map = nullptr;
  ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(map->map_bytes, fw->memory_map().size() * 48);
  fw->set_config_table(boot_memory_map_table_guid, nullptr);
  fw->boot_services()->FreePool(map);

  fw->grow_after_size_query = 17;
  EXPECT_EQ(fetch_memory_map(&map, true), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw->config_table(boot_memory_map_table_guid), nullptr);
  EXPECT_EQ(fw->calls("InstallConfigurationTable"), 3u);
  EXPECT_TRUE(live().empty());
}

TEST_F(MemoryMap, PagesBelowARoundedLimit) {
  fw->set_memory(EfiConventionalMemory, 4 * GiB, GiB);
  struct {
    u64 highest;
    efi_status status;
    u64 address;  // of a one-page allocation
  } cases[] = {
      {~0ull, EFI_SUCCESS, 5 * GiB - 0x1000},
      {0x7fffffff, EFI_SUCCESS, GiB - 0x1000},
      {0x100000fff, EFI_SUCCESS, 0x100000000},       // the last byte itself
      {0x100000ffe, EFI_SUCCESS, GiB - 0x1000},      // inside a page: the page before
      {0xfff, EFI_SUCCESS, 0},
      {0xffe, EFI_OUT_OF_RESOURCES, 0},              // would wrap to the top
      {0, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const auto &c : cases) {
    u64 address = 0xdead;
    EXPECT_EQ(alloc_pages_below(1, &address, c.highest), c.status) << std::hex << c.highest;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(address, 0xdeadu);
      continue;
    }
    EXPECT_EQ(address, c.address) << std::hex << c.highest;
    free_pages_range(1, address);
  }
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(fw->calls("AllocatePages"), 5u);
}

TEST_F(MemoryMap, SizesRoundUpToWholePages) {
  u64 address = 0;
  ASSERT_EQ(alloc_pages_below(4097, &address, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pages, address, 0x2000, EfiLoaderData}}));
  free_pages_range(0, address);
  EXPECT_EQ(fw->calls("FreePages"), 0u);
  free_pages_range(4097, address);
  EXPECT_TRUE(live().empty());
}

// ---- random slots

struct region {
  u32 type;
  u64 start, bytes, attribute;
};

class RandomAlloc : public MemoryMap {
 protected:
  // A map of just these regions, and conventional memory below 16 MiB that
  // the stub's own pool comes from (no kernel slot can lie there).
  void map_of(const std::vector<region> &regions) {
    fw->clear_memory_map();
    fw->set_memory(EfiConventionalMemory, pool_start, 16 * MiB - pool_start);
    fw->pool_range = {pool_start, 16 * MiB};
    for (const region &r : regions) fw->set_memory(r.type, r.start, r.bytes, r.attribute);
  }
  static constexpr u64 pool_start = host::fake_firmware::arenas_end;
  // Where random_alloc_pages puts 0x3a00000 bytes, 2 MiB-aligned, at or
  // above 16 MiB; 0 when it finds no slot.
  u64 place(u64 random, u64 highest = ~0ull, u64 size = 0x3a00000, u64 lowest = 16 * MiB) {
    u64 address = 0;
    efi_status s = random_alloc_pages(size, 2 * MiB, &address, random, EfiLoaderCode, lowest, highest);
    if (s == EFI_OUT_OF_RESOURCES) {
      EXPECT_TRUE(live().empty());
      return 0;
    }
    EXPECT_EQ(s, EFI_SUCCESS);
    u64 pages = (size + 0xfff) / 0x1000;
    EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pages, address, pages * 0x1000, EfiLoaderCode}}));
    fw->boot_services()->FreePages(address, pages);
    return address;
  }
};

constexpr u64 kernel = 0x3a00000;

TEST_F(RandomAlloc, SlotCounting) {
  struct {
    const char *why;
    std::vector<region> regions;
    u64 random;
    u64 address;
    bool nosoftreserve = false;
  } cases[] = {
      {"exact fit", {{7, 16 * MiB, kernel, 0}}, 0xffffffff, 16 * MiB},
      {"one page short", {{7, 16 * MiB, kernel - 0x1000, 0}}, 0, 0},
      {"short after alignment", {{7, 17 * MiB, kernel + MiB - 0x1000, 0}}, 0, 0},
      {"ends below the lowest address", {{7, 8 * MiB, 8 * MiB, EFI_MEMORY_UC}}, 0, 0},
      {"adjacent descriptors are never joined", {{7, 16 * MiB, 32 * MiB, 0}, {7, 48 * MiB, 32 * MiB, 1}}, 0, 0},
      {"first slot at or above 16 MiB, aligned", {{7, 7 * MiB, GiB, 0}}, 0, 16 * MiB},
      {"last slot", {{7, 7 * MiB, GiB, 0}}, 0xffffffff, (7 * MiB + GiB - kernel) & ~(2 * MiB - 1)},
      {"more reliable preferred",
       {{7, 16 * MiB, GiB, 0}, {7, 1536 * MiB, 128 * MiB, EFI_MEMORY_MORE_RELIABLE}},
       0,
       1536 * MiB},
      {"more reliable without room is passed over",
       {{7, 16 * MiB, GiB, 0}, {7, 1536 * MiB, 32 * MiB, EFI_MEMORY_MORE_RELIABLE}},
       0,
       16 * MiB},
      {"hot-pluggable never", {{7, 16 * MiB, GiB, EFI_MEMORY_HOT_PLUGGABLE}}, 0, 0},
      {"soft-reserved kept out", {{7, 16 * MiB, GiB, EFI_MEMORY_SP}}, 0, 0},
      {"soft-reserved with nosoftreserve", {{7, 16 * MiB, GiB, EFI_MEMORY_SP}}, 0, 16 * MiB, true},
      {"other types never", {{EfiBootServicesData, 16 * MiB, GiB, 0}, {15, 1536 * MiB, 128 * MiB, 0}}, 0, 0},
      {"first of the last descriptor",
       {{7, 16 * MiB, kernel, 0}, {7, GiB, kernel + 2 * MiB, 0}},
       0xffffffff,
       GiB + 2 * MiB},
      {"second descriptor by count", {{7, 16 * MiB, kernel, 0}, {7, GiB, kernel + 2 * MiB, 0}}, 0x60000000, GiB},
      {"clamped below 2^64, never wrapped",
       {{7, 0xfffffffff0000000, 0x10000000, 0}},
       0xffffffff,
       (0xfffffffffffff000 - kernel) & ~(2 * MiB - 1)},
  };
  for (const auto &c : cases) {
    map_of(c.regions);
    stub_nosoftreserve = c.nosoftreserve;
    EXPECT_EQ(place(c.random), c.address) << c.why;
  }
}

TEST_F(RandomAlloc, HighestAddressBoundsTheSlots) {
  map_of({{7, 16 * MiB, 8 * GiB, 0}});
  EXPECT_EQ(place(0xffffffff, 0x7effffff), (0x7f000000 - kernel) & ~(2 * MiB - 1));
  EXPECT_EQ(place(0, 16 * MiB + kernel - 2), 0u);
  EXPECT_EQ(place(0, 16 * MiB + kernel - 1), 16 * MiB);
}

// No lowest address is no licence to place at 0: the first slot is one
// alignment up.
TEST_F(RandomAlloc, ALowestAddressOfZeroStartsAtTheAlignment) {
  map_of({{7, 0, 0x100000, 0}});
  u64 address = ~0ull;
  ASSERT_EQ(random_alloc_pages(0x1000, 0x1000, &address, 0, EfiLoaderData, 0, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(address, 0x1000u);
  fw->boot_services()->FreePages(address, 1);
}

TEST_F(RandomAlloc, SlotCountsIgnoreWhatFirmwareLeftInVirtualStart) {
  // Reserved descriptors come first; were their VirtualStart read as slot
  // counts, random value 0 would land in them.
  map_of({{EfiReservedMemoryType, 16 * MiB, 64 * MiB, 0}, {7, GiB, GiB, 0}});
  fw->reported_virtual_start = 5;
  EXPECT_EQ(place(0), GiB);
  EXPECT_EQ(fw->calls("AllocatePages"), 1u);
}

TEST_F(RandomAlloc, ManySlotsKeepTheWholeProduct) {
  // 2^33 page slots (32 TiB, beyond the host's address space, never
  // touched): with a 64-bit product of the count and the random value the
  // last slot would be picked from the first half.
  const u64 base = 1ull << 47;
  map_of({{7, base, 1ull << 45, 0}});
  u64 address = 0;
  ASSERT_EQ(random_alloc_pages(0x1000, 0x1000, &address, 0xffffffff, EfiLoaderData, base, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(address, base + ((1ull << 33) - 2) * 0x1000);
  fw->boot_services()->FreePages(address, 1);
}

TEST_F(RandomAlloc, AnyStrideTheFirmwareReports) {
  for (u64 stride : {40u, 48u, 57u, 61u}) {
    map_of({{7, 16 * MiB, kernel, 0}, {EfiReservedMemoryType, GiB, MiB, 0}, {7, GiB + 2 * MiB, kernel, 0}});
    fw->descriptor_size = stride;
    EXPECT_EQ(place(0xffffffff), GiB + 2 * MiB) << stride;
  }
}

TEST_F(RandomAlloc, FailuresLeaveNothingBehind) {
  map_of({{7, GiB, GiB, 0}});
  fw->fail("AllocatePages", 1, EFI_NOT_FOUND);
  u64 address = 0;
  EXPECT_EQ(random_alloc_pages(kernel, 2 * MiB, &address, 0, EfiLoaderCode, 16 * MiB, ~0ull), EFI_NOT_FOUND);
  EXPECT_EQ(fw->calls("AllocatePages"), 1u);  // another slot is not tried
  EXPECT_TRUE(live().empty());
  fw->fail("AllocatePool", fw->calls("AllocatePool") + 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(random_alloc_pages(kernel, 2 * MiB, &address, 0, EfiLoaderCode, 16 * MiB, ~0ull), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(live().empty());
}

// Over random maps: every allocation lies inside one conventional region
// of the map that qualifies, aligned, within the bounds; when there is none,
// no region had room.
TEST_F(RandomAlloc, PropertyEveryPlacementFitsTheMap) {
  std::mt19937_64 rng(2103);
  const u64 attributes[] = {0, 0, 0, EFI_MEMORY_MORE_RELIABLE, EFI_MEMORY_SP, EFI_MEMORY_HOT_PLUGGABLE};
  const u32 types[] = {7, 7, 7, 7, EfiBootServicesData, EfiReservedMemoryType, 15, EfiACPIReclaimMemory};
  for (int round = 0; round < 300; round++) {
    std::vector<region> painted;
    u64 at = 16 * MiB + (rng() % 64) * 0x1000;
    for (int n = 1 + rng() % 12; n > 0; n--) {
      u64 bytes = (1 + rng() % 0x8000) * 0x1000;  // up to 128 MiB, all of it below 2 GiB
      painted.push_back({types[rng() % 8], at, bytes, attributes[rng() % 6]});
      at += bytes + (rng() % 3 ? 0 : (rng() % 0x1000) * 0x1000);  // gaps up to 16 MiB
    }
    map_of(painted);
    // The firmware joins neighbours of one kind: the map it reports is what
    // the placement must fit.
    std::vector<region> regions;
    for (const memory_region &r : fw->memory_map())
      regions.push_back({r.type, r.start, r.pages * 0x1000, r.attribute});
    stub_nosoftreserve = rng() % 2;
    u64 size = (1 + rng() % 0x8000) * 0x1000 - rng() % 0x1000;
    u64 lowest = 16 * MiB + (rng() % 4) * 3 * MiB;
    u64 highest = rng() % 2 ? ~0ull : 16 * MiB + rng() % (4 * GiB);
    u64 random = rng() & 0xffffffff;
    u64 rounded = (size + 0xfff) & ~0xfffull;

    auto qualifies = [&](const region &r) {
      return r.type == 7 && !(r.attribute & EFI_MEMORY_HOT_PLUGGABLE) &&
             !(!stub_nosoftreserve && (r.attribute & EFI_MEMORY_SP));
    };
    auto has_room = [&](const region &r) {
      u64 first = ((std::max(r.start, lowest)) + 2 * MiB - 1) & ~(2 * MiB - 1);
      u64 end = std::min(r.start + r.bytes - 1, highest);
      return end >= rounded && first <= end - rounded + 1;
    };
    bool any_reliable = false, any = false;
    for (const region &r : regions)
      if (qualifies(r) && has_room(r)) {
        any = true;
        any_reliable |= (r.attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
      }

    u64 address = place(random, highest, size, lowest);
    ASSERT_EQ(address != 0, any) << "round " << round;
    if (!address) continue;
    EXPECT_EQ(address % (2 * MiB), 0u);
    EXPECT_GE(address, lowest);
    EXPECT_LE(address + rounded - 1, highest);
    bool inside = false;
    for (const region &r : regions)
      if (qualifies(r) && address >= r.start && address + rounded <= r.start + r.bytes)
        inside = !any_reliable || (r.attribute & EFI_MEMORY_MORE_RELIABLE);
    EXPECT_TRUE(inside) << "round " << round << std::hex << " at 0x" << address;
  }
}

}  // namespace
}  // namespace boot::test
