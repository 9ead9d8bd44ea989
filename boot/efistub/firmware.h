// The stub's one road to the firmware. Every boot service, runtime service,
// system-table field and loaded-image field the stub uses is reached through
// these, never through the tables directly, so the 32-bit firmware road
// (members at their 32-bit offsets, arguments narrowed and 64-bit values
// split, out-values written only in their low halves, statuses widened) is
// handled in this one place.
//
// On 64-bit firmware each call goes to the member directly; on 32-bit
// firmware through mixed_mode_call (mixed_mode.h), the one place where the
// processor leaves long mode for the firmware's code.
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
// descriptors. The key and stride are cleared first, so a firmware that
// answers without writing them leaves a stride of 0, which no walk takes,
// rather than whatever the record held (get_memory_map already clears the
// high halves that 32-bit firmware leaves alone).
efi_status get_memory_map_into(memmap_record *map);
efi_status allocate_pool(u32 memory_type, u64 bytes, void **buffer);
efi_status free_pool(void *buffer);
efi_status handle_protocol(efi_handle handle, const efi_guid &protocol, void **interface);
efi_status locate_protocol(const efi_guid &protocol, void **interface);
// All handles with the protocol, in a pool array the caller frees.
efi_status locate_handle_buffer(const efi_guid &protocol, u64 *count, efi_handle **handles);
// Entry i of such an array: 32-bit firmware stores each handle in four bytes.
efi_handle handle_at(const efi_handle *handles, u64 i);
efi_status install_configuration_table(const efi_guid &guid, void *table);
efi_status disconnect_controller(efi_handle controller);
efi_status exit_boot_services(efi_handle image, u64 map_key);
// Set by the first ExitBootServices call, whatever it answered: from then on
// the firmware may be asked for nothing but the map and the exit, so no
// message on its console and no Exit.
extern bool exit_boot_services_called;
// Exit(image, status, no exit data), the status narrowed for 32-bit
// firmware: returns only when the firmware refuses.
efi_status exit(efi_handle image, efi_status status);

// ---- protocols
// GetRNG with the algorithm, or the firmware's default when it is null.
efi_status rng_get(void *rng, const efi_guid *algorithm, u64 count, void *buffer);
// The memory-attribute protocol's SetMemoryAttributes and
// ClearMemoryAttributes.
efi_status memory_attributes_set(void *protocol, u64 base, u64 length, u64 attributes);
efi_status memory_attributes_clear(void *protocol, u64 base, u64 length, u64 attributes);
// The memory-acceptance protocol's one member, called with the protocol.
efi_status memory_acceptance_invoke(void *protocol);

// ---- PCI I/O (on the protocol interface HandleProtocol gave)
efi_status pci_get_location(void *pci_io, u64 *segment, u64 *bus, u64 *device, u64 *function);
efi_status pci_config_read(void *pci_io, u32 width, u32 offset, u64 count, void *buffer);
efi_status pci_config_write(void *pci_io, u32 width, u32 offset, u64 count, void *buffer);

// The PCI I/O protocol's RomSize and RomImage (a u64 size on either firmware).
struct pci_rom_image {
  u64 size;
  const void *image;
};
pci_rom_image pci_rom(void *pci_io);

// ---- events, time and keys
// An EVT_TIMER event without notification.
efi_status create_timer_event(efi_event *event);
efi_status set_timer(efi_event event, u32 type, u64 trigger_100ns);
efi_status wait_for_event(u64 count, efi_event *events, u64 *index);
efi_status close_event(efi_event event);
efi_status stall(u64 microseconds);
// The system table's console input, or null.
void *con_in();
efi_event con_in_wait_for_key(void *con_in);
efi_status read_key_stroke(void *con_in, efi_input_key *key);

// ---- graphics output
// The protocol's Mode record: what the output shows now.
struct gop_mode_state {
  u32 max_mode;
  u32 mode;
  const efi_graphics_output_mode_information *info;  // null when the firmware gives none
  u64 frame_buffer_base;
};
// False when the protocol has no Mode record.
bool gop_mode(void *gop, gop_mode_state *state);
// QueryMode: a mode description in pool memory the caller frees, and its size.
efi_status gop_query_mode(void *gop, u32 mode, u64 *size, efi_graphics_output_mode_information **info);
efi_status gop_set_mode(void *gop, u32 mode);
// An EDID protocol's block (active or discovered).
struct edid_block {
  u32 size;
  const u8 *bytes;
};
edid_block edid(void *protocol);

// ---- SMBIOS protocol
efi_status smbios_get_next(void *smbios, u16 *handle, u8 *type, smbios_header **record);

// ---- Apple firmware
u64 apple_properties_version(void *protocol);
efi_status apple_properties_get_all(void *protocol, void *buffer, u32 *size);
u64 apple_set_os_version(void *protocol);
efi_status apple_set_os_vendor_text(void *protocol, const char *text);
efi_status apple_set_os_version_text(void *protocol, const char *text);

// ---- device paths and files
// LocateDevicePath: the handle nearest to the path with the protocol; the
// path is advanced past the part that handle covers.
efi_status locate_device_path(const efi_guid &protocol, const void **path, efi_handle *device);
// LoadFile2's LoadFile (BootPolicy FALSE); a null buffer asks for the size.
efi_status load_file2(void *protocol, const void *path, u64 *size, void *buffer);
// The device-path-from-text protocol's ConvertTextToDevicePath: pool
// memory the caller frees, or null.
const void *device_path_from_text(void *protocol, const efi_char16 *text);
efi_status open_volume(void *file_system, void **root);
// File.Open for reading, File.Close, File.Read, and File.GetInfo for
// EFI_FILE_INFO.
efi_status file_open(void *directory, void **file, const efi_char16 *name);
efi_status file_close(void *file);
efi_status file_read(void *file, u64 *size, void *buffer);
efi_status file_info(void *file, u64 *size, void *info);

// ---- measurement (TCG2 or confidential-computing protocol)
efi_status tcg2_get_event_log(void *tcg2, u32 format, u64 *location, u64 *last_entry);
efi_status tcg2_hash_log_extend_event(void *tcg2, u64 data, u64 size, const void *event);
efi_status cc_get_event_log(void *cc, u32 format, u64 *location, u64 *last_entry);
efi_status cc_hash_log_extend_event(void *cc, u64 data, u64 size, const void *event);
efi_status cc_map_pcr_to_mr_index(void *cc, u32 pcr, u32 *mr_index);

// ---- runtime services: variables
efi_status get_variable(const efi_char16 *name, const efi_guid &vendor, u32 *attributes, u64 *size, void *data);
efi_status set_variable(const efi_char16 *name, const efi_guid &vendor, u32 attributes, u64 size,
                        const void *data);

// ---- DXE services (the PI table the stub found among the configuration tables)
efi_status gcd_memory_space_descriptor(void *dxe, u64 address, efi_gcd_memory_space_descriptor *descriptor);
efi_status gcd_set_memory_space_attributes(void *dxe, u64 base, u64 length, u64 attributes);

// ---- console
// OutputString on the system table's console; nothing without one.
void output_string(const efi_char16 *text);

// ---- loaded image
struct load_options {
  const void *address;
  u32 bytes;
};
load_options loaded_image_options(const void *loaded_image);
// The handle of the device the image was loaded from.
efi_handle loaded_image_device(const void *loaded_image);

}  // namespace firmware
}  // namespace boot
