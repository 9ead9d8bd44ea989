#include "efistub/firmware.h"

namespace boot::firmware {

namespace {

efi_system_table *st64() { return stub_system_table; }
const efi_system_table_32 *st32() { return reinterpret_cast<const efi_system_table_32 *>(stub_system_table); }
efi_boot_services *bs() { return stub_system_table->BootServices; }

// A pointer that 32-bit firmware stores in four bytes.
template <class T>
T *widen(u32 address) {
  return reinterpret_cast<T *>((u64)address);
}

}  // namespace

u32 revision() { return stub_system_table->Hdr.Revision; }

const efi_char16 *vendor() {
  return firmware_is_64bit ? st64()->FirmwareVendor : widen<const efi_char16>(st32()->FirmwareVendor);
}

u64 config_table_count() {
  return firmware_is_64bit ? st64()->NumberOfTableEntries : st32()->NumberOfTableEntries;
}

u64 config_table_array() {
  return firmware_is_64bit ? (u64)st64()->ConfigurationTable : st32()->ConfigurationTable;
}

efi_status allocate_pages(u32 how, u32 memory_type, u64 pages, u64 *address) {
  return bs()->AllocatePages(how, memory_type, pages, address);
}

efi_status free_pages(u64 address, u64 pages) { return bs()->FreePages(address, pages); }

efi_status get_memory_map(u64 *map_bytes, void *descriptors, u64 *map_key, u64 *descriptor_size,
                          u32 *descriptor_version) {
  return bs()->GetMemoryMap(map_bytes, static_cast<efi_memory_descriptor *>(descriptors), map_key, descriptor_size,
                            descriptor_version);
}

efi_status get_memory_map_into(memmap_record *map) {
  map->map_key = 0;
  map->descriptor_size = 0;
  return get_memory_map(&map->map_bytes, map->descriptors, &map->map_key, &map->descriptor_size,
                        &map->descriptor_version);
}

efi_status allocate_pool(u32 memory_type, u64 bytes, void **buffer) {
  return bs()->AllocatePool(memory_type, bytes, buffer);
}

efi_status free_pool(void *buffer) { return bs()->FreePool(buffer); }

efi_status handle_protocol(efi_handle handle, const efi_guid &protocol, void **interface) {
  return bs()->HandleProtocol(handle, &protocol, interface);
}

efi_status locate_protocol(const efi_guid &protocol, void **interface) {
  return bs()->LocateProtocol(&protocol, nullptr, interface);
}

efi_status locate_handle_buffer(const efi_guid &protocol, u64 *count, efi_handle **handles) {
  return bs()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, count, handles);
}

efi_handle handle_at(const efi_handle *handles, u64 i) {
  return firmware_is_64bit ? handles[i] : widen<void>(reinterpret_cast<const u32 *>(handles)[i]);
}

efi_status install_configuration_table(const efi_guid &guid, void *table) {
  return bs()->InstallConfigurationTable(&guid, table);
}

efi_status disconnect_controller(efi_handle controller) {
  return bs()->DisconnectController(controller, nullptr, nullptr);
}

bool exit_boot_services_called;

efi_status exit_boot_services(efi_handle image, u64 map_key) {
  exit_boot_services_called = true;
  return bs()->ExitBootServices(image, map_key);
}

efi_status exit(efi_handle image, efi_status status) { return bs()->Exit(image, status, 0, nullptr); }

efi_status rng_get(void *rng, const efi_guid *algorithm, u64 count, void *buffer) {
  auto *p = static_cast<efi_rng_protocol *>(rng);
  return p->GetRNG(p, algorithm, count, static_cast<u8 *>(buffer));
}

efi_status locate_device_path(const efi_guid &protocol, const void **path, efi_handle *device) {
  auto **p = reinterpret_cast<efi_device_path_protocol **>(const_cast<void **>(path));
  return bs()->LocateDevicePath(&protocol, p, device);
}

efi_status load_file2(void *protocol, const void *path, u64 *size, void *buffer) {
  auto *p = static_cast<efi_load_file2_protocol *>(protocol);
  return p->LoadFile(p, static_cast<efi_device_path_protocol *>(const_cast<void *>(path)), false, size, buffer);
}

const void *device_path_from_text(void *protocol, const efi_char16 *text) {
  return static_cast<efi_device_path_from_text_protocol *>(protocol)->ConvertTextToDevicePath(text);
}

efi_status open_volume(void *file_system, void **root) {
  auto *p = static_cast<efi_simple_file_system_protocol *>(file_system);
  return p->OpenVolume(p, reinterpret_cast<efi_file_protocol **>(root));
}

efi_status file_open(void *directory, void **file, const efi_char16 *name) {
  auto *p = static_cast<efi_file_protocol *>(directory);
  return p->Open(p, reinterpret_cast<efi_file_protocol **>(file), name, EFI_FILE_MODE_READ, 0);
}

efi_status file_close(void *file) {
  auto *p = static_cast<efi_file_protocol *>(file);
  return p->Close(p);
}

efi_status file_read(void *file, u64 *size, void *buffer) {
  auto *p = static_cast<efi_file_protocol *>(file);
  return p->Read(p, size, buffer);
}

efi_status file_info(void *file, u64 *size, void *info) {
  auto *p = static_cast<efi_file_protocol *>(file);
  return p->GetInfo(p, &file_info_guid, size, info);
}

efi_status tcg2_get_event_log(void *tcg2, u32 format, u64 *location, u64 *last_entry) {
  auto *p = static_cast<efi_tcg2_protocol *>(tcg2);
  u8 truncated = 0;
  return p->GetEventLog(p, format, location, last_entry, &truncated);
}

efi_status tcg2_hash_log_extend_event(void *tcg2, u64 data, u64 size, const void *event) {
  auto *p = static_cast<efi_tcg2_protocol *>(tcg2);
  return p->HashLogExtendEvent(p, 0, data, size, event);
}

efi_status cc_get_event_log(void *cc, u32 format, u64 *location, u64 *last_entry) {
  auto *p = static_cast<efi_cc_measurement_protocol *>(cc);
  u8 truncated = 0;
  return p->GetEventLog(p, format, location, last_entry, &truncated);
}

efi_status cc_hash_log_extend_event(void *cc, u64 data, u64 size, const void *event) {
  auto *p = static_cast<efi_cc_measurement_protocol *>(cc);
  return p->HashLogExtendEvent(p, 0, data, size, event);
}

efi_status cc_map_pcr_to_mr_index(void *cc, u32 pcr, u32 *mr_index) {
  auto *p = static_cast<efi_cc_measurement_protocol *>(cc);
  return p->MapPcrToMrIndex(p, pcr, mr_index);
}

efi_status get_variable(const efi_char16 *name, const efi_guid &vendor, u32 *attributes, u64 *size, void *data) {
  return stub_system_table->RuntimeServices->GetVariable(name, &vendor, attributes, size, data);
}

efi_status set_variable(const efi_char16 *name, const efi_guid &vendor, u32 attributes, u64 size,
                        const void *data) {
  return stub_system_table->RuntimeServices->SetVariable(name, &vendor, attributes, size, data);
}

efi_status pci_get_location(void *pci_io, u64 *segment, u64 *bus, u64 *device, u64 *function) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  return pci->GetLocation(pci, segment, bus, device, function);
}

efi_status pci_config_read(void *pci_io, u32 width, u32 offset, u64 count, void *buffer) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  return pci->Pci.Read(pci, width, offset, count, buffer);
}

efi_status pci_config_write(void *pci_io, u32 width, u32 offset, u64 count, void *buffer) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  return pci->Pci.Write(pci, width, offset, count, buffer);
}

efi_status memory_attributes_set(void *protocol, u64 base, u64 length, u64 attributes) {
  auto *p = static_cast<efi_memory_attribute_protocol *>(protocol);
  return p->SetMemoryAttributes(p, base, length, attributes);
}

efi_status memory_attributes_clear(void *protocol, u64 base, u64 length, u64 attributes) {
  auto *p = static_cast<efi_memory_attribute_protocol *>(protocol);
  return p->ClearMemoryAttributes(p, base, length, attributes);
}

efi_status memory_acceptance_invoke(void *protocol) {
  auto *p = static_cast<efi_memory_acceptance_protocol *>(protocol);
  return p->Invoke(p);
}

efi_status gcd_memory_space_descriptor(void *dxe, u64 address, efi_gcd_memory_space_descriptor *descriptor) {
  return static_cast<efi_dxe_services *>(dxe)->GetMemorySpaceDescriptor(address, descriptor);
}

efi_status gcd_set_memory_space_attributes(void *dxe, u64 base, u64 length, u64 attributes) {
  return static_cast<efi_dxe_services *>(dxe)->SetMemorySpaceAttributes(base, length, attributes);
}

pci_rom_image pci_rom(void *pci_io) {
  if (firmware_is_64bit) {
    auto *pci = static_cast<const efi_pci_io_protocol *>(pci_io);
    return {pci->RomSize, pci->RomImage};
  }
  auto *pci = static_cast<const efi_pci_io_protocol_32 *>(pci_io);
  return {pci->RomSize, widen<const void>(pci->RomImage)};
}

efi_status create_timer_event(efi_event *event) {
  *event = nullptr;
  return bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, event);
}

efi_status set_timer(efi_event event, u32 type, u64 trigger_100ns) {
  return bs()->SetTimer(event, type, trigger_100ns);
}

efi_status wait_for_event(u64 count, efi_event *events, u64 *index) {
  *index = 0;
  return bs()->WaitForEvent(count, events, index);
}

efi_status close_event(efi_event event) { return bs()->CloseEvent(event); }

efi_status stall(u64 microseconds) { return bs()->Stall(microseconds); }

void *con_in() { return firmware_is_64bit ? (void *)st64()->ConIn : widen<void>(st32()->ConIn); }

efi_event con_in_wait_for_key(void *con_in) {
  if (firmware_is_64bit) return static_cast<efi_simple_text_input_protocol *>(con_in)->WaitForKey;
  return widen<void>(static_cast<const efi_simple_text_input_protocol_32 *>(con_in)->WaitForKey);
}

efi_status read_key_stroke(void *con_in, efi_input_key *key) {
  auto *in = static_cast<efi_simple_text_input_protocol *>(con_in);
  return in->ReadKeyStroke(in, key);
}

bool gop_mode(void *gop, gop_mode_state *state) {
  if (firmware_is_64bit) {
    const efi_graphics_output_protocol_mode *mode = static_cast<efi_graphics_output_protocol *>(gop)->Mode;
    if (!mode) return false;
    *state = {mode->MaxMode, mode->Mode, mode->Info, mode->FrameBufferBase};
    return true;
  }
  auto *mode = widen<const efi_graphics_output_protocol_mode_32>(
      static_cast<const efi_graphics_output_protocol_32 *>(gop)->Mode);
  if (!mode) return false;
  *state = {mode->MaxMode, mode->Mode, widen<const efi_graphics_output_mode_information>(mode->Info),
            mode->FrameBufferBase};
  return true;
}

efi_status gop_query_mode(void *gop, u32 mode, u64 *size, efi_graphics_output_mode_information **info) {
  *size = 0;
  *info = nullptr;
  auto *p = static_cast<efi_graphics_output_protocol *>(gop);
  return p->QueryMode(p, mode, size, info);
}

efi_status gop_set_mode(void *gop, u32 mode) {
  auto *p = static_cast<efi_graphics_output_protocol *>(gop);
  return p->SetMode(p, mode);
}

edid_block edid(void *protocol) {
  if (firmware_is_64bit) {
    auto *e = static_cast<const efi_edid_protocol *>(protocol);
    return {e->SizeOfEdid, e->Edid};
  }
  auto *e = static_cast<const efi_edid_protocol_32 *>(protocol);
  return {e->SizeOfEdid, widen<const u8>(e->Edid)};
}

efi_status smbios_get_next(void *smbios, u16 *handle, u8 *type, smbios_header **record) {
  *record = nullptr;
  auto *p = static_cast<efi_smbios_protocol *>(smbios);
  return p->GetNext(p, handle, type, record, nullptr);
}

u64 apple_properties_version(void *protocol) {
  if (firmware_is_64bit) return static_cast<const apple_properties_protocol *>(protocol)->version;
  return static_cast<const apple_properties_protocol_32 *>(protocol)->version;
}

efi_status apple_properties_get_all(void *protocol, void *buffer, u32 *size) {
  auto *p = static_cast<apple_properties_protocol *>(protocol);
  return p->get_all(p, buffer, size);
}

u64 apple_set_os_version(void *protocol) { return static_cast<const apple_set_os_protocol *>(protocol)->version; }

efi_status apple_set_os_vendor_text(void *protocol, const char *text) {
  return static_cast<apple_set_os_protocol *>(protocol)->set_os_vendor(text);
}

efi_status apple_set_os_version_text(void *protocol, const char *text) {
  return static_cast<apple_set_os_protocol *>(protocol)->set_os_version(text);
}

void output_string(const efi_char16 *text) {
  efi_simple_text_output_protocol *out = st64()->ConOut;
  if (out) out->OutputString(out, text);
}

load_options loaded_image_options(const void *loaded_image) {
  if (firmware_is_64bit) {
    auto *li = static_cast<const efi_loaded_image_protocol *>(loaded_image);
    return {li->LoadOptions, li->LoadOptionsSize};
  }
  auto *li = static_cast<const efi_loaded_image_protocol_32 *>(loaded_image);
  return {widen<const void>(li->LoadOptions), li->LoadOptionsSize};
}

efi_handle loaded_image_device(const void *loaded_image) {
  if (firmware_is_64bit) return static_cast<const efi_loaded_image_protocol *>(loaded_image)->DeviceHandle;
  return widen<void>(static_cast<const efi_loaded_image_protocol_32 *>(loaded_image)->DeviceHandle);
}

}  // namespace boot::firmware
