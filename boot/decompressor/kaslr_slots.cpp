// Turning the memory map into candidate slots for the kernel: usable memory,
// restricted to the SRAT's fixed memory, minus everything the boot still
// needs, cut into areas of 2 MiB-aligned places where the whole kernel fits.
#include "boot/efi.h"
#include "boot/globals.h"
#include "efistub/stub_options.h"
#include "kaslr.h"
#include "lib/efi_tables.h"
#include "lib/phys.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }
constexpr u64 align_down(u64 v, u64 a) { return v & ~(a - 1); }

constexpr u32 EFI_TYPE_UNACCEPTED_BIT = 1 << 3;  // 15, unaccepted, is conventional memory too
// Type, physical start, virtual start, pages, attribute: the fields read.
constexpr u32 EFI_MEMDESC_MIN_SIZE = sizeof(efi_memory_descriptor);
constexpr u64 EFI_MEMDESC_PHYS_START = offsetof(efi_memory_descriptor, PhysicalStart);
constexpr u64 EFI_MEMDESC_PAGES = offsetof(efi_memory_descriptor, NumberOfPages);
constexpr u64 EFI_MEMDESC_ATTRIBUTE = offsetof(efi_memory_descriptor, Attribute);

bool areas_full() { return kaslr.candidate_area_count >= MAX_CANDIDATE_AREAS; }

void area_add(u64 start, u64 slots) {
  if (areas_full()) return;
  kaslr.candidate_areas[kaslr.candidate_area_count++] = {start, slots};
  kaslr.slot_total += slots;
}

// The first range, by start, that the boot still needs and that overlaps
// [cur, hi). Returns false when there is none.
bool lowest_overlap(u64 cur, u64 hi, mem_range *found) {
  u64 lowest = hi;
  bool any = false;
  auto consider = [&](u64 start, u64 size) {
    if (start < hi && range_end(start, size) > cur && start < lowest) {
      lowest = start;
      *found = {start, size};
      any = true;
    }
  };
  for (const mem_range &r : kaslr.avoid_regions) consider(r.start, r.size);
  setup_data_ranges_walk(active_boot_params, [&](u64 start, u64 size, bool) {
    consider(start, size);
    return true;
  });
  return any;
}

bool efi_walk(u64 minimum, u64 image_size) {
  const efi_info &efi = active_boot_params->efi_info;
  // A descriptor smaller than the fields read would have us read into the
  // next one (or divide by zero); such a map is left to the E820 walk.
  if (efi.efi_memdesc_size < EFI_MEMDESC_MIN_SIZE) return false;
  u64 map = (u64)efi.efi_memmap_hi << 32 | efi.efi_memmap;
  u64 count = efi.efi_memmap_size / efi.efi_memdesc_size;
  auto desc = [&](u64 i) { return map + i * efi.efi_memdesc_size; };

  bool reliable_only = false;
  for (u64 i = 0; i < count; i++)
    if (phys_read<u64>(desc(i) + EFI_MEMDESC_ATTRIBUTE) & EFI_MEMORY_MORE_RELIABLE) reliable_only = true;

  for (u64 i = 0; i < count; i++) {
    u64 d = desc(i);
    if ((phys_read<u32>(d) & ~EFI_TYPE_UNACCEPTED_BIT) != EfiConventionalMemory) continue;
    u64 attribute = phys_read<u64>(d + EFI_MEMDESC_ATTRIBUTE);
    if (soft_reserve_enabled() && (attribute & EFI_MEMORY_SP)) continue;
    if (reliable_only && !(attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    u64 start = phys_read<u64>(d + EFI_MEMDESC_PHYS_START);
    u64 pages = phys_read<u64>(d + EFI_MEMDESC_PAGES);
    u64 bytes = pages > ~0ull / EFI_PAGE_SIZE ? ~0ull : pages * EFI_PAGE_SIZE;
    if (region_split_immovable({start, range_end(start, bytes) - start}, minimum, image_size)) break;
  }
  return true;
}

void e820_walk(u64 minimum, u64 image_size) {
  const boot_params *bp = active_boot_params;
  unsigned entries = e820_entry_count(bp);
  for (unsigned i = 0; i < entries; i++) {
    const boot_e820_entry &e = bp->e820_table[i];
    if (e.type != E820_TYPE_RAM) continue;
    if (region_split_immovable({e.addr, e.size}, minimum, image_size)) break;
  }
}

}  // namespace

void slot_area_record(mem_range region, u64 image_size) {
  u64 start = region.start, end = region.start + region.size;
  if (!kaslr.reserved_1g_pages) {
    area_add(start, (region.size - image_size) / SZ_2M + 1);
    return;
  }
  u64 g_start = align_up(start, SZ_1G);
  u64 g_end = align_down(end, SZ_1G);
  if (g_start >= g_end) {
    area_add(start, (region.size - image_size) / SZ_2M + 1);
    return;
  }
  if (g_start >= start + image_size) area_add(start, (g_start - start - image_size) / SZ_2M + 1);
  u64 pages = (g_end - g_start) / SZ_1G;
  u64 tail;
  if (kaslr.reserved_1g_pages < pages) {
    tail = g_start + kaslr.reserved_1g_pages * SZ_1G;
    kaslr.reserved_1g_pages = 0;
  } else {
    tail = g_end;
    kaslr.reserved_1g_pages -= pages;
  }
  if (end >= tail + image_size) area_add(tail, (end - image_size - tail) / SZ_2M + 1);
}

void region_scan_slots(u64 start, u64 size, u64 minimum, u64 image_size) {
  if (areas_full()) return;
  u64 lo = start > minimum ? start : minimum;
  u64 end = range_end(start, size);
  u64 hi = end < kaslr.address_ceiling ? end : kaslr.address_ceiling;
  for (;;) {
    // Checked before aligning: lo may be the saturated end of a range.
    if (lo >= hi) return;
    u64 cur = align_up(lo, SZ_2M);
    if (hi < cur || hi - cur < image_size) return;
    mem_range overlap;
    if (!lowest_overlap(cur, hi, &overlap)) {
      slot_area_record({cur, hi - cur}, image_size);
      return;
    }
    if (overlap.start >= cur + image_size) slot_area_record({cur, overlap.start - cur}, image_size);
    if (areas_full()) return;
    lo = range_end(overlap.start, overlap.size);
  }
}

bool region_split_immovable(mem_range region, u64 minimum, u64 image_size) {
  if (!immovable_count) {
    region_scan_slots(region.start, region.size, minimum, image_size);
    return areas_full();
  }
  u64 region_end = range_end(region.start, region.size);
  for (u32 i = 0; i < immovable_count; i++) {
    u64 start = immovable_regions[i].start;
    u64 end = range_end(start, immovable_regions[i].size);
    if (start >= region_end || end <= region.start) continue;
    u64 from = start > region.start ? start : region.start;
    u64 to = end < region_end ? end : region_end;
    region_scan_slots(from, to - from, minimum, image_size);
    if (areas_full()) return true;
  }
  return false;
}

void kaslr_collect_slots(u64 minimum, u64 image_size) {
  int kind = efi_loader_kind(active_boot_params);
  if (kind != EFI_LOADER_NONE && efi_walk(minimum, image_size)) return;
  e820_walk(minimum, image_size);
}

}  // namespace boot
