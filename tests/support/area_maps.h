// Memory maps against the area the image works in, [start, end): the cases
// the setup program (on the BIOS's map) and the decompressor (on the
// loader's) must judge alike.
#pragma once
#include <string>
#include <vector>

#include "boot/boot_params.h"

namespace boot::test {

struct area_map_case {
  std::string name;
  std::vector<boot_e820_entry> map;
  bool usable;
};

inline std::vector<area_map_case> area_map_cases(u64 start, u64 end) {
  constexpr u64 MIB = 0x100000;
  constexpr u32 RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED;
  u64 middle = start + (end - start) / 2;
  return {
      {"ram well past the end", {{0, 0x9fc00, RAM}, {MIB, 1024 * MIB, RAM}}, true},
      {"ram ending exactly at the end", {{0, 0x9fc00, RAM}, {MIB, end - MIB, RAM}}, true},
      {"ram ending a page before the end", {{MIB, end - MIB - 0x1000, RAM}, {end - 0x1000, 0x1000, RESERVED}}, false},
      {"ram ending inside", {{MIB, middle - MIB, RAM}}, false},
      {"ram ending before the start", {{MIB, start - MIB, RAM}}, false},
      {"ram beginning after the start", {{start + 0x1000, 1024 * MIB, RAM}}, false},
      {"a hole in it", {{MIB, middle - MIB, RAM}, {middle + MIB, 1024 * MIB, RAM}}, false},
      {"a reserved range in it", {{MIB, middle - MIB, RAM}, {middle, MIB, RESERVED}, {middle + MIB, 1024 * MIB, RAM}},
       false},
      {"adjoining entries, out of order", {{middle, 1024 * MIB, RAM}, {MIB, middle - MIB, RAM}}, true},
      {"overlapping entries", {{MIB, middle, RAM}, {middle - MIB, 1024 * MIB, RAM}}, true},
      {"only reserved memory", {{MIB, 1024 * MIB, RESERVED}}, false},
  };
}

}  // namespace boot::test
