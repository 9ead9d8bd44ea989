// Where the kernel goes: a random physical slot that touches nothing the boot
// still needs, and a random virtual base inside the kernel's 1 GiB window.
#pragma once
#include "boot/types.h"
#include "firmware_tables.h"
#include "lib/lib.h"

namespace boot {

constexpr u64 SZ_2M = 0x200000;
constexpr u64 SZ_1G = 0x40000000;
constexpr u64 KASLR_CEILING_4LEVEL = 1ull << 46;
constexpr u64 KASLR_CEILING_5LEVEL = 1ull << 52;
constexpr u64 KASLR_MINIMUM_CAP = 0x20000000;     // slots may start from 512 MiB even when loaded higher
constexpr u64 KASLR_VIRTUAL_START = 0x1000000;    // LOAD_PHYSICAL_ADDR of the kernel's link
constexpr u64 KASLR_VIRTUAL_LIMIT = 0x3f000000;   // the kernel ends within the 1 GiB window
constexpr unsigned KASLR_CMDLINE_MAX = 2047;

enum avoid_index : unsigned {
  AVOID_IMAGE,
  AVOID_INITRD,
  AVOID_CMDLINE,
  AVOID_BOOT_PARAMS,
  AVOID_MEMMAP_FIRST,
  AVOID_COUNT = AVOID_MEMMAP_FIRST + 4,
};
constexpr unsigned MAX_MEMMAP_RANGES = 4;
constexpr unsigned MAX_CANDIDATE_AREAS = 100;

struct slot_area {
  u64 start;
  u64 slots;
};

// The randomisation's working state, in the BSS like the rest of the
// decompressor's tables.
struct kaslr_tables {
  mem_range avoid_regions[AVOID_COUNT];
  u32 memmap_range_count;
  u8 memmap_overflow;
  u64 address_ceiling;
  u8 gb_page_size_selected;
  u64 reserved_1g_pages;
  slot_area candidate_areas[MAX_CANDIDATE_AREAS];
  u32 candidate_area_count;
  u64 slot_total;
};
extern kaslr_tables kaslr;

void choose_load_addresses(u64 input, u64 input_size, u64 *output, u64 output_size, u64 *virt_base);

// Steps of the choice, shared between its files.
void kaslr_read_options(u64 cmdline);
bool region_split_immovable(mem_range region, u64 minimum, u64 image_size);
void region_scan_slots(u64 start, u64 size, u64 minimum, u64 image_size);
void slot_area_record(mem_range region, u64 image_size);
void kaslr_collect_slots(u64 minimum, u64 image_size);

#if BOOT_HOST
// Tests script the two random words; null means boot_entropy64.
extern u64 (*kaslr_entropy_hook)(const char *purpose);
#endif

}  // namespace boot
