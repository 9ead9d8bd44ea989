// Whether a memory map marks a range usable RAM: the areas the image works
// in, and the edges of the arithmetic (empty and wrapping ranges, entries
// reaching the top, the count the caller passes), in whole maps and in maps
// that may have been cut off.
#include <gtest/gtest.h>

#include "area_maps.h"
#include "lib/e820_usable.h"

using namespace boot;

namespace {

constexpr u64 AREA = 0x1000000, AREA_SIZE = 0x3aa1000;

TEST(E820Usable, TheAreaMaps) {
  for (const auto &c : test::area_map_cases(AREA, AREA + AREA_SIZE)) {
    EXPECT_EQ(e820_range_usable(c.map.data(), (unsigned)c.map.size(), AREA, AREA_SIZE, true), c.usable) << c.name;
    EXPECT_EQ(e820_range_usable(c.map.data(), (unsigned)c.map.size(), AREA, AREA_SIZE, false), c.usable_if_cut)
        << c.name << ", cut";
  }
}

TEST(E820Usable, Edges) {
  constexpr u64 TOP = ~0ull;
  struct edge_case {
    const char *name;
    std::vector<boot_e820_entry> map;
    unsigned count;
    u64 start, size;
    bool usable;
    bool complete = true;
  } cases[] = {
      {"an empty range needs no map", {}, 0, AREA, 0, true},
      {"a range wrapping past the top", {{0, TOP, E820_TYPE_RAM}}, 1, TOP - 0xfff, 0x2000, false},
      {"a range ending just below the top", {{0, TOP, E820_TYPE_RAM}}, 1, TOP - 0x1000, 0x1000, true},
      {"an entry wrapping past the top covers to it", {{AREA, TOP, E820_TYPE_RAM}}, 1, AREA, AREA_SIZE, true},
      {"entries past the count are not read", {{0, AREA, E820_TYPE_RAM}, {AREA, AREA_SIZE, E820_TYPE_RAM}}, 1, AREA,
       AREA_SIZE, false},
      {"many small adjoining entries",
       {{AREA, 0x1000, 1}, {AREA + 0x1000, 0x1000, 1}, {AREA + 0x2000, 0x1000, 1}, {AREA + 0x3000, 0x1000, 1}}, 4, AREA,
       0x4000, true},
      {"a cut map: a range wrapping past the top", {}, 0, TOP - 0xfff, 0x2000, false, false},
      {"a cut map: no entries describe nothing", {}, 0, AREA, AREA_SIZE, true, false},
      {"a cut map: entries past the count describe nothing",
       {{0, AREA, E820_TYPE_RAM}, {AREA, AREA_SIZE, E820_TYPE_RESERVED}}, 1, AREA, AREA_SIZE, true, false},
      {"a cut map: an empty reserved entry describes nothing", {{AREA + 0x1000, 0, E820_TYPE_RESERVED}}, 1, AREA,
       AREA_SIZE, true, false},
      {"a cut map: a reserved entry reaching the top", {{AREA + AREA_SIZE - 1, TOP, E820_TYPE_RESERVED}}, 1, AREA,
       AREA_SIZE, false, false},
      {"a cut map: ram, a gap, ram, a gap", {{AREA, 0x1000, 1}, {AREA + 0x2000, 0x1000, 1}}, 2, AREA, 0x4000, true,
       false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(e820_range_usable(c.map.data(), c.count, c.start, c.size, c.complete), c.usable) << c.name;
}

}  // namespace
