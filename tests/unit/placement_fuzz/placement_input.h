// What an input of the placement fuzz target says, shared with the seed
// maker (addresses and sizes in 4 KiB pages unless said otherwise):
//   u8 flags, u8 EFI descriptor size (loader 3 only),
//   u16 n + n bytes of command line,
//   u8 where the entry code put the kernel (16 MiB + this many 2 MiB),
//   u16 init_size beyond the kernel's need, u8 compressed kernel's distance
//   from the buffer's end (64 KiB units), u64 physical and u64 virtual
//   random words,
//   u32 RAM disk start, u32 RAM disk size,
//   u8 map entry count as the block gives it, u8 entries, each: u8 type,
//   u32 start, u32 pages, u8 attributes,
//   u8 setup_data records, each: u8 kind, u16 len (direct), u32 start, u32
//   pages (indirect),
//   u8 SRAT memory ranges, each: u32 base, u32 pages, u8 hot-pluggable.
#pragma once
#include <cstdint>

namespace boot::test::placement {

enum flag : uint8_t {
  five_level = 1 << 0,
  loader_shift = 1,  // bits 1-2: 0 E820 only, 1 "EL64", 2 "EL32", 3 "EL64" with the descriptor size given
  loader_mask = 3 << loader_shift,
  with_srat = 1 << 3,
};

enum attribute : uint8_t { more_reliable = 1 << 0, specific_purpose = 1 << 1 };

enum record_kind : uint8_t { direct, indirect, indirect_to_indirect, record_kinds };

}  // namespace boot::test::placement
