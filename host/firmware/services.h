// The simulated firmware's services, one group per file of this folder. Each
// is a host function with the firmware's calling convention that finds the
// live firmware, lets enter() count it and apply the scripted faults, and
// then does what the UEFI specification says the service does.
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

// Every member is static, so its address fits a plain function pointer in a firmware table, as
// add_pci_function does with the PCI ones. The EFI_ABI members are those an image calls through
// such tables; the ones without it use the host convention and must not be placed there.
struct firmware_services {
  // Looked up on each call, since the service signatures carry no pointer to the firmware object.
  static fake_firmware &fw() { return fake_firmware::current(); }

  // memory.cpp
  static EFI_ABI efi_status allocate_pages(u32 how, u32 type, u64 pages, efi_physical_address *memory);
  // UEFI counts pages of 4 KiB whatever the host's page size, so 3 pages are 0x3000 bytes.
  static EFI_ABI efi_status free_pages(efi_physical_address memory, u64 pages);
  // By the UEFI contract map_size is both input and output: too small a buffer yields
  // EFI_BUFFER_TOO_SMALL and the size needed. Callers step through the map by descriptor_size, not
  // by sizeof.
  static EFI_ABI efi_status get_memory_map(u64 *map_size, efi_memory_descriptor *map, u64 *map_key,
                                           u64 *descriptor_size, u32 *descriptor_version);
  static EFI_ABI efi_status allocate_pool(u32 type, u64 size, void **buffer);
  static EFI_ABI efi_status free_pool(void *buffer);
  // UEFI accepts only the key of the current memory map, so an allocation made after
  // get_memory_map calls for a fresh map before this.
  static EFI_ABI efi_status exit_boot_services(efi_handle image, u64 map_key);
  static void fill_memory(efi_boot_services *bs);

  // handles.cpp
  static EFI_ABI efi_status handle_protocol(efi_handle handle, const efi_guid *guid, void **interface);
  static EFI_ABI efi_status open_protocol(efi_handle handle, const efi_guid *guid, void **interface,
                                          efi_handle agent, efi_handle controller, u32 attributes);
  static EFI_ABI efi_status close_protocol(efi_handle handle, const efi_guid *guid, efi_handle agent,
                                           efi_handle controller);
  static EFI_ABI efi_status locate_protocol(const efi_guid *guid, void *registration, void **interface);
  // UEFI gives buffer_size in bytes, not handles: three 8-byte handles need 24. The buffer belongs
  // to the caller.
  static EFI_ABI efi_status locate_handle(u32 search_type, const efi_guid *guid, void *key, u64 *buffer_size,
                                          efi_handle *buffer);
  // Here UEFI has the service allocate the array, count is in handles, and the caller releases it
  // with free_pool.
  static EFI_ABI efi_status locate_handle_buffer(u32 search_type, const efi_guid *guid, void *key, u64 *count,
                                                 efi_handle **buffer);
  // UEFI advances *path past the part that matched, so a caller that still needs the start must
  // keep its own copy of the pointer.
  static EFI_ABI efi_status locate_device_path(const efi_guid *guid, efi_device_path_protocol **path,
                                               efi_handle *device);
  static EFI_ABI efi_status install_configuration_table(const efi_guid *guid, void *table);
  static EFI_ABI efi_status disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);
  static EFI_ABI efi_status exit(efi_handle image, efi_status status, u64 data_size, efi_char16 *data);
  static void fill_handles(efi_boot_services *bs);

  // events.cpp
  static EFI_ABI efi_status create_event(u32 type, u64 tpl, efi_event_notify notify, void *context,
                                         efi_event *event);
  // UEFI timer triggers are in units of 100 ns, while stall takes microseconds: 1 ms is 10000 here
  // and 1000 there.
  static EFI_ABI efi_status set_timer(efi_event event, u32 type, u64 trigger);
  static EFI_ABI efi_status wait_for_event(u64 count, efi_event *events, u64 *index);
  static EFI_ABI efi_status signal_event(efi_event event);
  static EFI_ABI efi_status close_event(efi_event event);
  static EFI_ABI efi_status check_event(efi_event event);
  static EFI_ABI efi_status stall(u64 microseconds);
  static EFI_ABI efi_status set_watchdog_timer(u64 timeout, u64 code, u64 size, efi_char16 *data);
  static void fill_events(efi_boot_services *bs);
  // Takes 100 ns units, the same as set_timer's trigger, so a microsecond count must be multiplied
  // by 10 first.
  static void advance_clock(u64 to_100ns);

  // console.cpp
  static EFI_ABI efi_status output_string(efi_simple_text_output_protocol *self, const efi_char16 *text);
  static EFI_ABI efi_status text_out_reset(efi_simple_text_output_protocol *self, bool extended);
  static EFI_ABI efi_status clear_screen(efi_simple_text_output_protocol *self);
  static EFI_ABI efi_status read_key_stroke(efi_simple_text_input_protocol *self, efi_input_key *key);
  static EFI_ABI efi_status text_in_reset(efi_simple_text_input_protocol *self, bool extended);
  static void make_consoles(fake_firmware &fw);

  // variables.cpp
  static EFI_ABI efi_status get_variable(const efi_char16 *name, const efi_guid *vendor, u32 *attributes,
                                         u64 *size, void *data);
  // UEFI enumerates by passing the previous name and vendor back in, starting from an empty name;
  // the caller must leave both buffers untouched between calls.
  static EFI_ABI efi_status get_next_variable_name(u64 *size, efi_char16 *name, efi_guid *vendor);
  static EFI_ABI efi_status set_variable(const efi_char16 *name, const efi_guid *vendor, u32 attributes, u64 size,
                                         const void *data);
  static void fill_variables(efi_runtime_services *rt);

  // pci_io.cpp
  static EFI_ABI efi_status pci_read(efi_pci_io_protocol *self, u32 width, u32 offset, u64 count, void *buffer);
  static EFI_ABI efi_status pci_write(efi_pci_io_protocol *self, u32 width, u32 offset, u64 count, void *buffer);
  // Shared body of the two accessors above. It is not an entry point itself: service is the name
  // passed to enter(), so faults and counts stay separate for reads and writes.
  static efi_status pci_config_access(const char *service, efi_pci_io_protocol *self, u32 width, u32 offset,
                                      u64 count, void *buffer, bool write);
  static EFI_ABI efi_status pci_get_location(efi_pci_io_protocol *self, u64 *segment, u64 *bus, u64 *device,
                                             u64 *function);
};

// "GetVariable" with u"SecureBoot" gives the qualifier "SecureBoot".
std::string utf16_to_utf8(const std::u16string &text);
// An address or value as the problems name it: 0x and lower-case hex.
std::string hex(u64 v);

}  // namespace boot::host
