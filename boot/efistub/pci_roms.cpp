// The option-ROM images the firmware holds for its PCI devices, copied with
// each device's identity and location into setup_data records, since the
// kernel cannot ask the firmware once boot services are gone.
#include "efistub/pci_roms.h"

#include "efistub/firmware.h"
#include "efistub/message.h"
#include "lib/lib.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

// Larger images are no option ROM the kernel could use.
constexpr u64 rom_size_limit = 16ull << 20;
constexpr u32 pci_vendor_id = 0x00;
constexpr u32 pci_device_id = 0x02;

// The record for one device, complete, or null (nothing left allocated).
setup_pci_rom *rom_record(efi_handle handle) {
  void *pci = nullptr;
  if (efi_error(firmware::handle_protocol(handle, pci_io_protocol_guid, &pci)) || !pci) return nullptr;
  firmware::pci_rom_image rom = firmware::pci_rom(pci);
  if (!rom.size || rom.size > rom_size_limit || !rom.image) return nullptr;

  setup_pci_rom *record = nullptr;
  if (efi_error(firmware::allocate_pool(EfiLoaderData, sizeof *record + rom.size, (void **)&record))) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  // Zeroed first: 32-bit firmware writes only the low halves of the
  // location numbers.
  memset(record, 0, sizeof *record);
  record->type = SETUP_TYPE_PCI_ROM;
  record->len = (u32)(rom.size + sizeof *record - sizeof(setup_data));
  record->pcilen = rom.size;

  const char *failure = nullptr;
  if (efi_error(firmware::pci_config_read(pci, EfiPciIoWidthUint16, pci_vendor_id, 1, &record->vendor)))
    failure = STUB_LEVEL_ERROR "ERROR: Failed to read rom->vendor\n";
  else if (efi_error(firmware::pci_config_read(pci, EfiPciIoWidthUint16, pci_device_id, 1, &record->devid)))
    failure = STUB_LEVEL_ERROR "ERROR: Failed to read rom->devid\n";
  else if (!efi_error(
               firmware::pci_get_location(pci, &record->segment, &record->bus, &record->device, &record->function))) {
    memcpy(record->romdata, rom.image, rom.size);
    return record;
  }
  if (failure) stub_message(failure);
  firmware::free_pool(record);
  return nullptr;
}

}  // namespace

void collect_pci_roms(boot_params *block) {
  u64 count = 0;
  efi_handle *handles = nullptr;
  if (efi_error(firmware::locate_handle_buffer(pci_io_protocol_guid, &count, &handles))) return;

  u64 last = setup_data_last(block);
  for (u64 i = 0; i < count; i++) {
    setup_pci_rom *record = rom_record(firmware::handle_at(handles, i));
    if (!record) continue;
    setup_data_link(block, last, (u64)record);
    last = (u64)record;
  }
  firmware::free_pool(handles);
}

}  // namespace boot
