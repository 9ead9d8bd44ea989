// Memory maps against the area the image works in, [start, end): the cases
// the setup program (on the BIOS's map) and the decompressor (on the
// loader's) must judge alike, as whole maps and as maps that may have been
// cut off (where a byte no entry describes may be RAM in the part cut).
#pragma once
#include <string>
#include <vector>

#include "boot/boot_params.h"

namespace boot::test {

struct area_map_case {
  std::string name;
  std::vector<boot_e820_entry> map;
  bool usable;         // as the whole map
  bool usable_if_cut;  // as the first part of a longer one
};

inline std::vector<area_map_case> area_map_cases(u64 start, u64 end) {
  constexpr u64 MIB = 0x100000;
  constexpr u32 RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;
  u64 middle = start + (end - start) / 2;
  return {
      {"ram well past the end", {{0, 0x9fc00, RAM}, {MIB, 1024 * MIB, RAM}}, true, true},
      {"ram ending exactly at the end", {{0, 0x9fc00, RAM}, {MIB, end - MIB, RAM}}, true, true},
      {"ram ending a page before the end", {{MIB, end - MIB - 0x1000, RAM}, {end - 0x1000, 0x1000, RESERVED}}, false,
       false},
      {"ram ending a byte before the end", {{MIB, end - MIB - 1, RAM}}, false, true},
      {"ram ending a byte before the end, the byte ACPI's", {{MIB, end - MIB - 1, RAM}, {end - 1, 1, ACPI}}, false,
       false},
      {"ram ending inside", {{MIB, middle - MIB, RAM}}, false, true},
      {"ram ending before the start", {{MIB, start - MIB, RAM}}, false, true},
      {"ram beginning after the start", {{start + 0x1000, 1024 * MIB, RAM}}, false, true},
      {"a hole in it", {{MIB, middle - MIB, RAM}, {middle + MIB, 1024 * MIB, RAM}}, false, true},
      {"a reserved range in it", {{MIB, middle - MIB, RAM}, {middle, MIB, RESERVED}, {middle + MIB, 1024 * MIB, RAM}},
       false, false},
      {"a hole, then a reserved range in it",
       {{MIB, middle - MIB, RAM}, {middle + MIB, MIB, RESERVED}, {middle + 2 * MIB, 1024 * MIB, RAM}}, false, false},
      {"adjoining entries, out of order", {{middle, 1024 * MIB, RAM}, {MIB, middle - MIB, RAM}}, true, true},
      {"overlapping entries", {{MIB, middle, RAM}, {middle - MIB, 1024 * MIB, RAM}}, true, true},
      {"only reserved memory", {{MIB, 1024 * MIB, RESERVED}}, false, false},
      {"nothing near it", {{0, 0x9fc00, RAM}, {0x100000000, MIB, RESERVED}}, false, true},
  };
}

}  // namespace boot::test
