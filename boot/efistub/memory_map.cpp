// The firmware's memory map, fetched into a record that describes itself.
#include "efistub/memory_map.h"

#include "efistub/firmware.h"

namespace boot {

namespace {

// Room for this many descriptors more than the firmware asked for: the
// record's own allocation, and anything the firmware does meanwhile, may
// split a descriptor or two.
constexpr u64 map_slack_descriptors = 32;

// A stride shorter than the descriptor's fields would have every walk read
// into the next descriptor (or divide by zero).
bool usable_map(const memmap_record *map) {
  return map->descriptor_size >= sizeof(efi_memory_descriptor) && map->map_bytes <= map->buffer_bytes;
}

}  // namespace

efi_status fetch_memory_map(memmap_record **out, bool install) {
  u64 needed = 0, key = 0, descriptor_size = 0;
  u32 version = 0;
  if (firmware::get_memory_map(&needed, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL ||
      descriptor_size < sizeof(efi_memory_descriptor))
    return EFI_LOAD_ERROR;

  // The firmware's sizes are added up without wrapping: a wrapped sum would
  // make a small record that GetMemoryMap is told holds a vast map.
  u64 slack, buffer_bytes, record_bytes;
  if (__builtin_mul_overflow(map_slack_descriptors, descriptor_size, &slack) ||
      __builtin_add_overflow(needed, slack, &buffer_bytes) ||
      __builtin_add_overflow(sizeof(memmap_record), buffer_bytes, &record_bytes))
    return EFI_LOAD_ERROR;
  memmap_record *map = nullptr;
  efi_status status =
      firmware::allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData, record_bytes, (void **)&map);
  if (efi_error(status)) return status;
  if (install) {
    status = firmware::install_configuration_table(boot_memory_map_table_guid, map);
    if (efi_error(status)) {
      firmware::free_pool(map);
      return status;
    }
  }

  map->buffer_bytes = buffer_bytes;
  status = refetch_memory_map(map);
  if (efi_error(status)) {
    if (install) firmware::install_configuration_table(boot_memory_map_table_guid, nullptr);
    firmware::free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

efi_status refetch_memory_map(memmap_record *map) {
  map->map_bytes = map->buffer_bytes;
  efi_status status = firmware::get_memory_map_into(map);
  if (!efi_error(status) && !usable_map(map)) status = EFI_LOAD_ERROR;
  return status;
}

efi_status alloc_pages_below(u64 size, u64 *address, u64 highest) {
  u64 limit = firmware_is_64bit ? highest : (highest < 0xffffffff ? highest : 0xffffffff);
  // Rounding a limit inside the first page down to the page before it
  // would wrap to the top of the address space.
  if (limit < EFI_PAGE_SIZE - 1) return EFI_OUT_OF_RESOURCES;
  limit = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  efi_status status = firmware::allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_of(size), &limit);
  if (!efi_error(status)) *address = limit;
  return status;
}

void free_pages_range(u64 size, u64 address) {
  if (size) firmware::free_pages(address, pages_of(size));
}

}  // namespace boot
