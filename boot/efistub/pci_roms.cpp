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
// An option ROM's header: the signature 0x55 0xaa, then its size in
// 512-byte units.
constexpr u8 rom_signature_0 = 0x55, rom_signature_1 = 0xaa;
constexpr u64 rom_size_at = 2;
constexpr u64 rom_size_unit = 512;

// The size the image's header states, 0 when it has no header to state one.
// The kernel walks the ROM by it, so a record may not hold less.
u64 rom_stated_size(const firmware::pci_rom_image &rom) {
  const auto *image = static_cast<const u8 *>(rom.image);
  if (rom.size <= rom_size_at || image[0] != rom_signature_0 || image[1] != rom_signature_1) return 0;
  return image[rom_size_at] * rom_size_unit;
}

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
    u64 stated = rom_stated_size(rom);
    if (stated <= rom.size) {
      memcpy(record->romdata, rom.image, rom.size);
      return record;
    }
    stub_message(STUB_LEVEL_ERROR "ERROR: Option ROM of %04llx:%02llx:%02llx.%llu states 0x%llx bytes, more than "
                                  "its image's 0x%llx\n",
                 record->segment, record->bus, record->device, record->function, stated, rom.size);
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
