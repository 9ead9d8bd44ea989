// Placing an allocation at a random aligned slot: every aligned place in
// conventional memory where it fits counts as one slot, and the random value
// picks one of them evenly. Descriptors are never joined, so a slot never
// spans two of them.
#include "efistub/firmware.h"
#include "efistub/memory_map.h"
#include "efistub/stub_options.h"

namespace boot {

namespace {

struct slot_range {
  u64 first;  // the first slot's address
  u64 count;
};

bool is_candidate(const efi_memory_descriptor &d) {
  if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE)) return false;
  return !(soft_reserve_enabled() && (d.Attribute & EFI_MEMORY_SP));
}

slot_range slots_in(const efi_memory_descriptor &d, u64 size, u64 align, unsigned shift, u64 lowest, u64 highest) {
  u64 bytes = efi_range_bytes(d.PhysicalStart, d.NumberOfPages);
  if (!bytes) return {0, 0};
  u64 end = d.PhysicalStart + bytes - 1;
  if (end > highest) end = highest;
  if (end < size) return {0, 0};
  u64 from = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
  if (from > ~0ull - (align - 1)) return {0, 0};
  u64 first = (from + align - 1) & ~(align - 1);
  u64 last = (end - size + 1) & ~(align - 1);
  if (last < first) return {0, 0};
  return {first, ((last - first) >> shift) + 1};
}

}  // namespace

efi_status random_alloc_pages(u64 size, u64 alignment, u64 *address, u64 random, u32 memory_type, u64 lowest,
                              u64 highest) {
  memmap_record *map = nullptr;
  efi_status status = fetch_memory_map(&map, false);
  if (efi_error(status)) return status;

  // A power of two (the one caller asks for 2 MiB); its shift counts slots.
  if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
  unsigned shift = 63 - __builtin_clzll(alignment);
  alignment = 1ull << shift;
  if (!lowest) lowest = alignment;
  u64 rounded = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

  // Whole descriptors only: a map size that is no multiple of the stride
  // leaves a fragment that is not read.
  // A stride need not keep descriptors 8-byte aligned: each is read into
  // an aligned copy.
  struct __attribute__((packed, may_alias)) packed_descriptor {
    efi_memory_descriptor d;
  };
  u64 descriptors = map->map_bytes / map->descriptor_size;
  auto at_index = [&](u64 i) { return reinterpret_cast<packed_descriptor *>(map->descriptors + i * map->descriptor_size); };

  // First pass: each descriptor's slot count, kept in its VirtualStart
  // field (this is a private copy of the map). Descriptors that do not
  // qualify count 0, whatever the firmware left in that field.
  u64 total = 0, reliable_total = 0;
  for (u64 i = 0; i < descriptors; i++) {
    efi_memory_descriptor d = at_index(i)->d;
    u64 slots = 0;
    if (rounded >= size && is_candidate(d)) slots = slots_in(d, rounded, alignment, shift, lowest, highest).count;
    at_index(i)->d.VirtualStart = slots;
    total += slots;
    if (d.Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += slots;
  }
  bool reliable_only = reliable_total != 0;
  if (reliable_only) total = reliable_total;

  // The full product: with 2^32 slots or more a 64-bit product would wrap
  // and favour the low slots.
  u64 target = (u64)(((unsigned __int128)total * (u32)random) >> 32);
  status = EFI_OUT_OF_RESOURCES;
  for (u64 i = 0; i < descriptors; i++) {
    efi_memory_descriptor d = at_index(i)->d;
    if (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    if (target >= d.VirtualStart) {
      target -= d.VirtualStart;
      continue;
    }
    u64 at = slots_in(d, rounded, alignment, shift, lowest, highest).first + target * alignment;
    status = firmware::allocate_pages(AllocateAddress, memory_type, rounded / EFI_PAGE_SIZE, &at);
    if (!efi_error(status)) *address = at;
    break;
  }
  firmware::free_pool(map);
  return status;
}

}  // namespace boot
