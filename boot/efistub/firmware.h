// The stub's one road to the firmware. Every boot service, runtime service,
// system-table field and loaded-image field the stub uses is reached through
// these, never through the tables directly, so the 32-bit firmware road
// (members at their 32-bit offsets, arguments narrowed and 64-bit values
// split, out-values written only in their low halves, statuses widened) is
// handled in this one place.
//
// Reads of firmware tables follow both layouts already. Calls go to 64-bit
// firmware; each call below is the single site where the mixed-mode call
// joins in for 32-bit firmware.
#pragma once
#include "boot/efi.h"
#include "boot/globals.h"

namespace boot {

// A 32-bit firmware status in its 64-bit form: the error bit moves from 31
// to 63, so 0x80000002 becomes EFI_INVALID_PARAMETER and warnings stay.
constexpr efi_status efi_status_widen(u32 status) {
  return (status & 0x7fffffffull) | ((u64)(status >> 31) << 63);
}
// The reverse, for a status handed to 32-bit firmware: low half OR high half.
constexpr u32 efi_status_narrow(efi_status status) { return (u32)status | (u32)(status >> 32); }

namespace firmware {

// ---- system table
u32 revision();
const efi_char16 *vendor();
u64 config_table_count();
u64 config_table_array();

// ---- boot services
efi_status allocate_pages(u32 how, u32 memory_type, u64 pages, u64 *address);
efi_status free_pages(u64 address, u64 pages);
efi_status get_memory_map(u64 *map_bytes, void *descriptors, u64 *map_key, u64 *descriptor_size,
                          u32 *descriptor_version);
// GetMemoryMap into a record whose map_bytes holds the room for
// descriptors. The key and stride are cleared first: 32-bit firmware writes
// only their low halves.
efi_status get_memory_map_into(memmap_record *map);
efi_status allocate_pool(u32 memory_type, u64 bytes, void **buffer);
efi_status free_pool(void *buffer);
efi_status handle_protocol(efi_handle handle, const efi_guid &protocol, void **interface);
efi_status locate_protocol(const efi_guid &protocol, void **interface);
// All handles with the protocol, in a pool array the caller frees.
efi_status locate_handle_buffer(const efi_guid &protocol, u64 *count, efi_handle **handles);
efi_status install_configuration_table(const efi_guid &guid, void *table);
efi_status disconnect_controller(efi_handle controller);
efi_status exit_boot_services(efi_handle image, u64 map_key);

// ---- protocols
// GetRNG with the firmware's default algorithm.
efi_status rng_get(void *rng, u64 count, void *buffer);

// ---- PCI I/O (on the protocol interface HandleProtocol gave)
efi_status pci_get_location(void *pci_io, u64 *segment, u64 *bus, u64 *device, u64 *function);
efi_status pci_config_read(void *pci_io, u32 width, u32 offset, u64 count, void *buffer);
efi_status pci_config_write(void *pci_io, u32 width, u32 offset, u64 count, void *buffer);

// ---- console
// OutputString on the system table's console; nothing without one.
void output_string(const efi_char16 *text);

// ---- loaded image
struct load_options {
  const void *address;
  u32 bytes;
};
load_options loaded_image_options(const void *loaded_image);

}  // namespace firmware
}  // namespace boot
