/*
 * Carries requests to UEFI firmware of either word size. Where the two differ, a function tests
 * firmware_is_64bit: 64-bit firmware is called through its table or protocol member, while for
 * 32-bit firmware the member's 4-byte address is read from the narrow layout and goes with the
 * arguments through call32 into mixed_mode_call. The helpers in the anonymous namespace decide how
 * an argument crosses: out32 clears a result, inout32 clamps a size, fits32 refuses a count, lo
 * and hi split a 64-bit value. The functions share stub_system_table and firmware_is_64bit, which
 * must be set before the first call, and exit_boot_services_called, which exit_boot_services sets
 * for good.
 */
#include "efistub/firmware.h"

#include "efistub/mixed_mode.h"

namespace boot::firmware {

namespace {

// The same pointer as st32, typed for the other layout. Nothing here checks the choice, so a
// caller tests firmware_is_64bit first; the wrong view would read fields at the wrong offsets.
efi_system_table *st64() { return stub_system_table; }
const efi_system_table_32 *st32() { return reinterpret_cast<const efi_system_table_32 *>(stub_system_table); }
// Valid on 64-bit firmware alone, since BootServices is read as an eight-byte pointer. Its callers
// in this namespace use it behind the firmware_is_64bit test.
efi_boot_services *bs() { return stub_system_table->BootServices; }

// A pointer that 32-bit firmware stores in four bytes.
template <class T>
T *widen(u32 address) {
  // The address is unsigned, so it is zero-extended: 0x80001000 stays 0x80001000 and gains no high
  // bits. An address of 0 becomes a null pointer, which lets gop_mode and output_string test the
  // widened result directly.
  return reinterpret_cast<T *>((u64)address);
}

const efi_boot_services_32 *bs32() { return widen<const efi_boot_services_32>(st32()->BootServices); }
const efi_runtime_services_32 *rt32() { return widen<const efi_runtime_services_32>(st32()->RuntimeServices); }

// A member of a 32-bit protocol that only pointers precede: it lies at half
// its 64-bit offset.
u32 member32(const void *protocol, u64 offset64) {
  // Eight-byte pointers shrink to four, so a member behind two of them moves from offset 16 to 8.
  // A 64-bit integer ahead of the member breaks this rule, because it keeps its size; such
  // protocols need a 32-bit struct of their own.
  return *reinterpret_cast<const u32 *>(static_cast<const u8 *>(protocol) + offset64 / 2);
}

// Arguments as they enter the mixed-mode call; only their low halves travel.
u64 word(u64 value) { return value; }
// The overloads let one argument pack mix integers and pointers. Since the high half is dropped on
// the way, whatever a pointer argument refers to, stack variables included, must lie below 4 GiB
// when the firmware is 32-bit.
u64 word(const void *pointer) { return reinterpret_cast<u64>(pointer); }
// A 64-bit argument takes two 32-bit slots, low half first: 0x123456000 travels as 0x23456000,
// then 0x1. Swapping the two, or passing the value unsplit, would shift the meaning of the
// arguments after it.
u32 lo(u64 value) { return (u32)value; }
u32 hi(u64 value) { return (u32)(value >> 32); }

// Takes the function's 32-bit address and returns a status that can be compared with the 64-bit
// EFI constants. A split value counts as two arguments against the limit. hash_log_extend_event
// reaches it: protocol, flags, data and size in halves, and event make 1 + 2 + 2 + 2 + 1 = 8.
template <class... A>
efi_status call32(u32 function, A... args) {
  static_assert(sizeof...(A) <= 8, "32-bit firmware takes at most eight 32-bit arguments");
  return efi_status_widen(mixed_mode_call(function, word(args)...));
}

// An out-argument that 32-bit firmware fills in four bytes: the 64-bit
// variable is cleared first, so its high half reads zero afterwards.
template <class T>
T *out32(T *variable) {
  // The size check keeps narrower variables out: a u32 that the firmware fills whole needs no
  // clearing and is passed as it is. A null pointer goes through unchanged, for optional results.
  // Do not use this for a value the firmware also reads, since the clearing would destroy the
  // input.
  static_assert(sizeof(T) == 8);
  if (variable) *variable = T{};
  return variable;
}

// An in/out UINTN: 32-bit firmware reads the low half as the size offered
// and writes its answer there. A size beyond 32 bits offers the most it can
// name, which the buffer holds.
u64 *inout32(u64 *size) {
  // Without the clamp an offer of 0x100000010 bytes would be read as 16. The clamp also leaves the
  // high half zero, so the low half the firmware writes is the complete answer. The caller's
  // variable is changed even when the call then fails.
  if (size && *size > 0xffffffff) *size = 0xffffffff;
  return size;
}

// Guards counts passed by value, where dropping the high half would ask for something else:
// 0x100000001 pages would become a request for 1. The callers return an error before entering the
// firmware.
constexpr bool fits32(u64 value) { return value <= 0xffffffff; }

// A change of type, not a conversion: the result is the firmware's own object, so it can supply
// the member address while the original pointer is passed as the protocol argument.
const efi_file_protocol_32 *file32(const void *file) { return static_cast<const efi_file_protocol_32 *>(file); }

const efi_pci_io_protocol_32 *pci32(const void *pci_io) { return static_cast<const efi_pci_io_protocol_32 *>(pci_io); }

}  // namespace

// Needs no test of the firmware's width, because the table header consists of fixed-width fields
// and comes before the first pointer.
u32 revision() { return stub_system_table->Hdr.Revision; }

const efi_char16 *vendor() {
  return firmware_is_64bit ? st64()->FirmwareVendor : widen<const efi_char16>(st32()->FirmwareVendor);
}

u64 config_table_count() {
  return firmware_is_64bit ? st64()->NumberOfTableEntries : st32()->NumberOfTableEntries;
}

// Returned as a plain address because the entries differ in size: a GUID and a pointer take 24
// bytes on 64-bit firmware and 20 on 32-bit. Whoever walks the array must choose the stride by
// firmware_is_64bit.
u64 config_table_array() {
  return firmware_is_64bit ? (u64)st64()->ConfigurationTable : st32()->ConfigurationTable;
}

// EFI_PHYSICAL_ADDRESS is 64 bits on every firmware: 32-bit firmware reads
// and writes the address whole.
efi_status allocate_pages(u32 how, u32 memory_type, u64 pages, u64 *address) {
  if (firmware_is_64bit) return bs()->AllocatePages(how, memory_type, pages, address);
  if (!fits32(pages)) return EFI_OUT_OF_RESOURCES;
  // The address goes in without out32 because it can be input too: for some kinds of allocation it
  // holds the wanted address or the upper limit, and clearing it would lose that.
  return call32(bs32()->AllocatePages, how, memory_type, pages, address);
}

efi_status free_pages(u64 address, u64 pages) {
  if (firmware_is_64bit) return bs()->FreePages(address, pages);
  if (!fits32(pages)) return EFI_INVALID_PARAMETER;
  // Here the address is passed by value and so takes two slots, unlike in allocate_pages, where a
  // pointer to it takes one.
  return call32(bs32()->FreePages, lo(address), hi(address), pages);
}

efi_status get_memory_map(u64 *map_bytes, void *descriptors, u64 *map_key, u64 *descriptor_size,
                          u32 *descriptor_version) {
  if (firmware_is_64bit)
    return bs()->GetMemoryMap(map_bytes, static_cast<efi_memory_descriptor *>(descriptors), map_key,
                              descriptor_size, descriptor_version);
  // map_bytes is clamped, not cleared, because it tells the firmware how much room there is; the
  // key and stride are pure results. The version is a u32, which the firmware writes whole. The
  // descriptors need no conversion, as UEFI defines them with fixed-width fields.
  return call32(bs32()->GetMemoryMap, inout32(map_bytes), descriptors, out32(map_key), out32(descriptor_size),
                descriptor_version);
}

efi_status get_memory_map_into(memmap_record *map) {
  // map_bytes must stay, being the room on offer. Afterwards it holds the firmware's answer, the
  // bytes used or needed, so a caller that reuses the record has to set the room again first.
  map->map_key = 0;
  map->descriptor_size = 0;
  return get_memory_map(&map->map_bytes, map->descriptors, &map->map_key, &map->descriptor_size,
                        &map->descriptor_version);
}

efi_status allocate_pool(u32 memory_type, u64 bytes, void **buffer) {
  if (firmware_is_64bit) return bs()->AllocatePool(memory_type, bytes, buffer);
  if (!fits32(bytes)) return EFI_OUT_OF_RESOURCES;
  // The clearing by out32 happens on this road alone. After a failure the buffer pointer is
  // therefore not a result to rely on for both kinds of firmware; exit_boot resets its extension
  // to null itself.
  return call32(bs32()->AllocatePool, memory_type, bytes, out32(buffer));
}

efi_status free_pool(void *buffer) {
  if (firmware_is_64bit) return bs()->FreePool(buffer);
  return call32(bs32()->FreePool, buffer);
}

efi_status handle_protocol(efi_handle handle, const efi_guid &protocol, void **interface) {
  if (firmware_is_64bit) return bs()->HandleProtocol(handle, &protocol, interface);
  return call32(bs32()->HandleProtocol, handle, &protocol, out32(interface));
}

efi_status locate_protocol(const efi_guid &protocol, void **interface) {
  if (firmware_is_64bit) return bs()->LocateProtocol(&protocol, nullptr, interface);
  return call32(bs32()->LocateProtocol, &protocol, 0, out32(interface));
}

// 32-bit firmware hands back an array of 4-byte handles: handle_at reads it.
efi_status locate_handle_buffer(const efi_guid &protocol, u64 *count, efi_handle **handles) {
  if (firmware_is_64bit) return bs()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, count, handles);
  return call32(bs32()->LocateHandleBuffer, ByProtocol, &protocol, 0, out32(count), out32(handles));
}

efi_handle handle_at(const efi_handle *handles, u64 i) {
  // Indexing the array as efi_handle on 32-bit firmware would join two neighbours into one value.
  // Entry 3 starts at byte 12 there, not at byte 24. The caller keeps i below the count from
  // locate_handle_buffer.
  return firmware_is_64bit ? handles[i] : widen<void>(reinterpret_cast<const u32 *>(handles)[i]);
}

// The firmware records the pointer and makes no copy, so the table's memory must stay allocated
// for as long as anyone may look it up.
efi_status install_configuration_table(const efi_guid &guid, void *table) {
  if (firmware_is_64bit) return bs()->InstallConfigurationTable(&guid, table);
  return call32(bs32()->InstallConfigurationTable, &guid, table);
}

efi_status disconnect_controller(efi_handle controller) {
  // A null driver and a null child ask for all drivers to be disconnected from the controller, not
  // one particular one.
  if (firmware_is_64bit) return bs()->DisconnectController(controller, nullptr, nullptr);
  return call32(bs32()->DisconnectController, controller, 0, 0);
}

bool exit_boot_services_called;

efi_status exit_boot_services(efi_handle image, u64 map_key) {
  // Set before the call because even a refused exit may have shut down part of the firmware.
  // exit_boot reads the flag after a failure: while it is false the extension can still be given
  // back to the pool, afterwards it is left alone.
  exit_boot_services_called = true;
  if (firmware_is_64bit) return bs()->ExitBootServices(image, map_key);
  // The key is a UINTN and fits one slot: on this road it came out of get_memory_map, where out32
  // left its high half zero.
  return call32(bs32()->ExitBootServices, image, map_key);
}

// 32-bit firmware takes the status in its 32-bit form: the error bit moves
// back to bit 31.
efi_status exit(efi_handle image, efi_status status) {
  if (firmware_is_64bit) return bs()->Exit(image, status, 0, nullptr);
  // Passed unnarrowed, EFI_INVALID_PARAMETER (0x8000000000000002) would lose its error bit and
  // arrive as 2, which is a warning.
  return call32(bs32()->Exit, image, efi_status_narrow(status), 0, 0);
}

efi_status rng_get(void *rng, const efi_guid *algorithm, u64 count, void *buffer) {
  auto *p = static_cast<efi_rng_protocol *>(rng);
  if (firmware_is_64bit) return p->GetRNG(p, algorithm, count, static_cast<u8 *>(buffer));
  if (!fits32(count)) return EFI_INVALID_PARAMETER;
  // A null algorithm travels as 0, so the firmware's default stays selectable on this road. The
  // count is refused above rather than clamped, because a clamp would report success with part of
  // the buffer unfilled.
  return call32(member32(rng, offsetof(efi_rng_protocol, GetRNG)), rng, algorithm, count, buffer);
}

// The path is read and advanced in place: it lies in the image or in
// firmware memory, below 4 GiB on 32-bit firmware.
efi_status locate_device_path(const efi_guid &protocol, const void **path, efi_handle *device) {
  if (firmware_is_64bit) {
    auto **p = reinterpret_cast<efi_device_path_protocol **>(const_cast<void **>(path));
    return bs()->LocateDevicePath(&protocol, p, device);
  }
  // The path pointer is input as well as output, so it must not go through out32, which would
  // erase the path before the firmware read it. Its high half is zero already, so a 4-byte write
  // leaves a correct pointer. The device handle is purely a result and is cleared.
  return call32(bs32()->LocateDevicePath, &protocol, path, out32(device));
}

efi_status load_file2(void *protocol, const void *path, u64 *size, void *buffer) {
  auto *p = static_cast<efi_load_file2_protocol *>(protocol);
  if (firmware_is_64bit)
    return p->LoadFile(p, static_cast<efi_device_path_protocol *>(const_cast<void *>(path)), false, size, buffer);
  return call32(member32(protocol, offsetof(efi_load_file2_protocol, LoadFile)), protocol, path, 0,
                inout32(size), buffer);
}

// The answer is a pointer, not a status: 32-bit firmware returns it in four
// bytes.
const void *device_path_from_text(void *protocol, const efi_char16 *text) {
  auto *p = static_cast<efi_device_path_from_text_protocol *>(protocol);
  if (firmware_is_64bit) return p->ConvertTextToDevicePath(text);
  // Goes around call32 because its status widening would damage a pointer: 0x80001000 would come
  // back as 0x8000000000001000.
  return widen<const void>(
      mixed_mode_call(member32(protocol, offsetof(efi_device_path_from_text_protocol, ConvertTextToDevicePath)),
                      word(text)));
}

// The file protocols begin with a 64-bit revision: their members are at
// offsets of their own on 32-bit firmware.
efi_status open_volume(void *file_system, void **root) {
  auto *p = static_cast<efi_simple_file_system_protocol *>(file_system);
  if (firmware_is_64bit) return p->OpenVolume(p, reinterpret_cast<efi_file_protocol **>(root));
  // With the 64-bit revision in front, OpenVolume lies at offset 8 in both layouts. member32 would
  // look at offset 4, inside the revision, hence the separate struct.
  return call32(static_cast<const efi_simple_file_system_protocol_32 *>(file_system)->OpenVolume, file_system,
                out32(root));
}

efi_status file_open(void *directory, void **file, const efi_char16 *name) {
  auto *p = static_cast<efi_file_protocol *>(directory);
  if (firmware_is_64bit) return p->Open(p, reinterpret_cast<efi_file_protocol **>(file), name, EFI_FILE_MODE_READ, 0);
  // Mode and attributes are both 64-bit values, so the five parameters fill seven slots; the last
  // two zeros are the two halves of the attributes.
  return call32(file32(directory)->Open, directory, out32(file), name, lo(EFI_FILE_MODE_READ),
                hi(EFI_FILE_MODE_READ), 0, 0);
}

efi_status file_close(void *file) {
  auto *p = static_cast<efi_file_protocol *>(file);
  if (firmware_is_64bit) return p->Close(p);
  return call32(file32(file)->Close, file);
}

// On return size holds the bytes actually read, which is 0 at the end of the file. On 32-bit
// firmware a request above 0xffffffff is cut to that, so a caller reading a large file compares
// the answer with what it wanted and reads on.
efi_status file_read(void *file, u64 *size, void *buffer) {
  auto *p = static_cast<efi_file_protocol *>(file);
  if (firmware_is_64bit) return p->Read(p, size, buffer);
  return call32(file32(file)->Read, file, inout32(size), buffer);
}

// When the buffer is too small the firmware fails and leaves the needed size in size, so a caller
// can ask once for the size and again with a buffer that fits.
efi_status file_info(void *file, u64 *size, void *info) {
  auto *p = static_cast<efi_file_protocol *>(file);
  if (firmware_is_64bit) return p->GetInfo(p, &file_info_guid, size, info);
  return call32(file32(file)->GetInfo, file, &file_info_guid, inout32(size), info);
}

// Both measurement protocols lay out these two members alike, write the
// log's addresses as 64-bit EFI_PHYSICAL_ADDRESS values and take 64-bit
// flags, address and size.
template <class Protocol>
static efi_status get_event_log(void *protocol, u32 format, u64 *location, u64 *last_entry) {
  auto *p = static_cast<Protocol *>(protocol);
  // The firmware insists on a place for this answer; the flag is not handed on to the caller.
  // location and last_entry are passed without out32 because the firmware writes all eight bytes
  // of them.
  u8 truncated = 0;
  if (firmware_is_64bit) return p->GetEventLog(p, format, location, last_entry, &truncated);
  return call32(member32(protocol, offsetof(Protocol, GetEventLog)), protocol, format, location, last_entry,
                &truncated);
}

// Flags of 0 ask for the usual handling: the data is hashed, the register extended and the event
// logged. data is a physical address held in an integer, so it can be split into halves like size.
template <class Protocol>
static efi_status hash_log_extend_event(void *protocol, u64 data, u64 size, const void *event) {
  auto *p = static_cast<Protocol *>(protocol);
  if (firmware_is_64bit) return p->HashLogExtendEvent(p, 0, data, size, event);
  return call32(member32(protocol, offsetof(Protocol, HashLogExtendEvent)), protocol, 0, 0, lo(data), hi(data),
                lo(size), hi(size), event);
}

// The template argument fixes which layout the untyped pointer is read with. The compiler cannot
// catch a TCG2 pointer given to a cc_ function or the reverse; the caller has to keep them apart.
efi_status tcg2_get_event_log(void *tcg2, u32 format, u64 *location, u64 *last_entry) {
  return get_event_log<efi_tcg2_protocol>(tcg2, format, location, last_entry);
}

efi_status tcg2_hash_log_extend_event(void *tcg2, u64 data, u64 size, const void *event) {
  return hash_log_extend_event<efi_tcg2_protocol>(tcg2, data, size, event);
}

efi_status cc_get_event_log(void *cc, u32 format, u64 *location, u64 *last_entry) {
  return get_event_log<efi_cc_measurement_protocol>(cc, format, location, last_entry);
}

efi_status cc_hash_log_extend_event(void *cc, u64 data, u64 size, const void *event) {
  return hash_log_extend_event<efi_cc_measurement_protocol>(cc, data, size, event);
}

efi_status cc_map_pcr_to_mr_index(void *cc, u32 pcr, u32 *mr_index) {
  auto *p = static_cast<efi_cc_measurement_protocol *>(cc);
  if (firmware_is_64bit) return p->MapPcrToMrIndex(p, pcr, mr_index);
  return call32(member32(cc, offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex)), cc, pcr, mr_index);
}

efi_status get_variable(const efi_char16 *name, const efi_guid &vendor, u32 *attributes, u64 *size, void *data) {
  if (firmware_is_64bit) return stub_system_table->RuntimeServices->GetVariable(name, &vendor, attributes, size, data);
  // A variable larger than the buffer makes the call fail with the needed size in size. attributes
  // may be null and is then passed as 0.
  return call32(rt32()->GetVariable, name, &vendor, attributes, inout32(size), data);
}

efi_status set_variable(const efi_char16 *name, const efi_guid &vendor, u32 attributes, u64 size,
                        const void *data) {
  if (firmware_is_64bit) return stub_system_table->RuntimeServices->SetVariable(name, &vendor, attributes, size, data);
  // Truncation would be destructive here: a size of 0x100000000 would arrive as 0, and setting a
  // variable with size 0 ordinarily deletes it.
  if (!fits32(size)) return EFI_INVALID_PARAMETER;
  return call32(rt32()->SetVariable, name, &vendor, attributes, size, data);
}

efi_status pci_get_location(void *pci_io, u64 *segment, u64 *bus, u64 *device, u64 *function) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  if (firmware_is_64bit) return pci->GetLocation(pci, segment, bus, device, function);
  // All four numbers are UINTNs, so 32-bit firmware fills just their low halves; out32 makes the
  // u64 variables readable afterwards.
  return call32(pci32(pci_io)->GetLocation, pci_io, out32(segment), out32(bus), out32(device), out32(function));
}

// count is in elements of the given width, not in bytes. Reading 4 elements of 32 bits needs a
// buffer of 16 bytes.
efi_status pci_config_read(void *pci_io, u32 width, u32 offset, u64 count, void *buffer) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  if (firmware_is_64bit) return pci->Pci.Read(pci, width, offset, count, buffer);
  if (!fits32(count)) return EFI_INVALID_PARAMETER;
  return call32(pci32(pci_io)->PciRead, pci_io, width, offset, count, buffer);
}

efi_status pci_config_write(void *pci_io, u32 width, u32 offset, u64 count, void *buffer) {
  auto *pci = static_cast<efi_pci_io_protocol *>(pci_io);
  if (firmware_is_64bit) return pci->Pci.Write(pci, width, offset, count, buffer);
  if (!fits32(count)) return EFI_INVALID_PARAMETER;
  return call32(pci32(pci_io)->PciWrite, pci_io, width, offset, count, buffer);
}

// Adds the named attributes to the range and leaves others as they were; taking one away needs
// memory_attributes_clear. A change from read-only to non-executable therefore takes both calls.
// On 32-bit firmware the three split values and the protocol fill seven slots.
efi_status memory_attributes_set(void *protocol, u64 base, u64 length, u64 attributes) {
  auto *p = static_cast<efi_memory_attribute_protocol *>(protocol);
  if (firmware_is_64bit) return p->SetMemoryAttributes(p, base, length, attributes);
  return call32(member32(protocol, offsetof(efi_memory_attribute_protocol, SetMemoryAttributes)), protocol, lo(base),
                hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

efi_status memory_attributes_clear(void *protocol, u64 base, u64 length, u64 attributes) {
  auto *p = static_cast<efi_memory_attribute_protocol *>(protocol);
  if (firmware_is_64bit) return p->ClearMemoryAttributes(p, base, length, attributes);
  return call32(member32(protocol, offsetof(efi_memory_attribute_protocol, ClearMemoryAttributes)), protocol,
                lo(base), hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

efi_status memory_acceptance_invoke(void *protocol) {
  auto *p = static_cast<efi_memory_acceptance_protocol *>(protocol);
  if (firmware_is_64bit) return p->Invoke(p);
  return call32(member32(protocol, offsetof(efi_memory_acceptance_protocol, Invoke)), protocol);
}

// 32-bit firmware writes the descriptor in its own layout: the fields up to
// the memory type are alike, the two handles after it are four bytes each.
efi_status gcd_memory_space_descriptor(void *dxe, u64 address, efi_gcd_memory_space_descriptor *descriptor) {
  if (firmware_is_64bit) return static_cast<efi_dxe_services *>(dxe)->GetMemorySpaceDescriptor(address, descriptor);
  efi_gcd_memory_space_descriptor_32 narrow;
  efi_status status =
      call32(static_cast<const efi_dxe_services_32 *>(dxe)->GetMemorySpaceDescriptor, lo(address), hi(address), &narrow);
  // On failure narrow may hold nothing, so it is not converted and the caller's descriptor stays
  // unchanged.
  if (efi_error(status)) return status;
  *descriptor = {narrow.BaseAddress,   narrow.Length,   narrow.Capabilities, narrow.Attributes, narrow.GcdMemoryType,
                 widen<void>(narrow.ImageHandle), widen<void>(narrow.DeviceHandle)};
  return status;
}

efi_status gcd_set_memory_space_attributes(void *dxe, u64 base, u64 length, u64 attributes) {
  if (firmware_is_64bit)
    return static_cast<efi_dxe_services *>(dxe)->SetMemorySpaceAttributes(base, length, attributes);
  return call32(static_cast<const efi_dxe_services_32 *>(dxe)->SetMemorySpaceAttributes, lo(base), hi(base),
                lo(length), hi(length), lo(attributes), hi(attributes));
}

// The image pointer refers to the firmware's own memory and no copy is made, so whoever needs the
// ROM after boot services end must copy it before.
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
  if (firmware_is_64bit) return bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, event);
  // event needs no out32: it was set to null above on both roads, so the high half is already zero
  // when the firmware writes its four bytes.
  return call32(bs32()->CreateEvent, EVT_TIMER, 0, 0, 0, event);
}

efi_status set_timer(efi_event event, u32 type, u64 trigger_100ns) {
  if (firmware_is_64bit) return bs()->SetTimer(event, type, trigger_100ns);
  // The time is in units of 100 ns, so one second is 10000000. Ten minutes is 6000000000, or
  // 0x165A0BC00, which no longer fits one slot: it travels as 0x65A0BC00 and 1.
  return call32(bs32()->SetTimer, event, type, lo(trigger_100ns), hi(trigger_100ns));
}

// 32-bit firmware takes the events as an array of 4-byte ones.
efi_status wait_for_event(u64 count, efi_event *events, u64 *index) {
  *index = 0;
  if (firmware_is_64bit) return bs()->WaitForEvent(count, events, index);
  u32 narrow[4];
  // Checked before the copy, which would otherwise run past narrow. The limit of four events holds
  // on 32-bit firmware alone, so code meant for both kinds must stay within it.
  if (count > sizeof narrow / sizeof narrow[0]) return EFI_INVALID_PARAMETER;
  for (u64 i = 0; i < count; i++) narrow[i] = (u32)word(events[i]);
  // The copy keeps the order, so the index that comes back is valid for the caller's own array.
  // index was zeroed on entry and its high half stays zero.
  return call32(bs32()->WaitForEvent, count, narrow, index);
}

efi_status close_event(efi_event event) {
  if (firmware_is_64bit) return bs()->CloseEvent(event);
  return call32(bs32()->CloseEvent, event);
}

efi_status stall(u64 microseconds) {
  if (firmware_is_64bit) return bs()->Stall(microseconds);
  // Clamped, not refused, because a shorter wait is a usable answer: 0xffffffff microseconds is
  // about 71 minutes.
  return call32(bs32()->Stall, fits32(microseconds) ? microseconds : 0xffffffff);
}

// A caller tests the result for null before passing it on, since con_in_wait_for_key and
// read_key_stroke read through it at once.
void *con_in() { return firmware_is_64bit ? (void *)st64()->ConIn : widen<void>(st32()->ConIn); }

efi_event con_in_wait_for_key(void *con_in) {
  if (firmware_is_64bit) return static_cast<efi_simple_text_input_protocol *>(con_in)->WaitForKey;
  return widen<void>(static_cast<const efi_simple_text_input_protocol_32 *>(con_in)->WaitForKey);
}

// Does not wait: without a pending key the firmware answers with an error, so a caller waits on
// the event from con_in_wait_for_key or polls.
efi_status read_key_stroke(void *con_in, efi_input_key *key) {
  auto *in = static_cast<efi_simple_text_input_protocol *>(con_in);
  if (firmware_is_64bit) return in->ReadKeyStroke(in, key);
  return call32(static_cast<const efi_simple_text_input_protocol_32 *>(con_in)->ReadKeyStroke, con_in, key);
}

// The state is a snapshot, and its info still points into firmware memory. After gop_set_mode it
// has to be taken again, as the frame buffer and the description may differ. On false, state is
// left untouched.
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
  if (firmware_is_64bit) return p->QueryMode(p, mode, size, info);
  // size and info were zeroed above for both roads, so they can be passed without out32, and after
  // a failure info is not a stale pointer a caller might free.
  return call32(static_cast<const efi_graphics_output_protocol_32 *>(gop)->QueryMode, gop, mode, size, info);
}

efi_status gop_set_mode(void *gop, u32 mode) {
  auto *p = static_cast<efi_graphics_output_protocol *>(gop);
  if (firmware_is_64bit) return p->SetMode(p, mode);
  return call32(static_cast<const efi_graphics_output_protocol_32 *>(gop)->SetMode, gop, mode);
}

// The bytes stay in firmware memory. size bounds what may be read there; a display without EDID
// data gives 0 and null.
edid_block edid(void *protocol) {
  if (firmware_is_64bit) {
    auto *e = static_cast<const efi_edid_protocol *>(protocol);
    return {e->SizeOfEdid, e->Edid};
  }
  auto *e = static_cast<const efi_edid_protocol_32 *>(protocol);
  return {e->SizeOfEdid, widen<const u8>(e->Edid)};
}

// handle is input and output: the firmware looks for the record after it and writes the found
// record's handle back, so repeated calls with the same variable walk the table. A non-null type
// narrows the search to that type. record is cleared on entry, which also zeroes its high half for
// 32-bit firmware.
efi_status smbios_get_next(void *smbios, u16 *handle, u8 *type, smbios_header **record) {
  *record = nullptr;
  auto *p = static_cast<efi_smbios_protocol *>(smbios);
  if (firmware_is_64bit) return p->GetNext(p, handle, type, record, nullptr);
  return call32(member32(smbios, offsetof(efi_smbios_protocol, GetNext)), smbios, handle, type, record, 0);
}

u64 apple_properties_version(void *protocol) {
  if (firmware_is_64bit) return static_cast<const apple_properties_protocol *>(protocol)->version;
  return static_cast<const apple_properties_protocol_32 *>(protocol)->version;
}

efi_status apple_properties_get_all(void *protocol, void *buffer, u32 *size) {
  auto *p = static_cast<apple_properties_protocol *>(protocol);
  if (firmware_is_64bit) return p->get_all(p, buffer, size);
  // size is a u32 on both roads and is written whole, so it bypasses inout32, which takes a u64.
  return call32(static_cast<const apple_properties_protocol_32 *>(protocol)->get_all, protocol, buffer, size);
}

// This and the two calls after it use the 64-bit layout without testing firmware_is_64bit, so they
// may be used on 64-bit firmware alone.
u64 apple_set_os_version(void *protocol) { return static_cast<const apple_set_os_protocol *>(protocol)->version; }

efi_status apple_set_os_vendor_text(void *protocol, const char *text) {
  return static_cast<apple_set_os_protocol *>(protocol)->set_os_vendor(text);
}

efi_status apple_set_os_version_text(void *protocol, const char *text) {
  return static_cast<apple_set_os_protocol *>(protocol)->set_os_version(text);
}

void output_string(const efi_char16 *text) {
  if (firmware_is_64bit) {
    efi_simple_text_output_protocol *out = st64()->ConOut;
    if (out) out->OutputString(out, text);
    return;
  }
  auto *out = widen<const efi_simple_text_output_protocol_32>(st32()->ConOut);
  // Uses mixed_mode_call directly because the status is dropped on both roads: a message that
  // fails to print does not stop the boot. text must end in a zero character, since no length is
  // passed.
  if (out) mixed_mode_call(out->OutputString, word(out), word(text));
}

// bytes counts bytes, not UTF-16 characters: 20 bytes are 10 characters. The options are not
// copied, and a reader should stop at bytes instead of expecting a terminator.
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
