// Simulated PCI functions: a configuration space each, reached through the
// PCI I/O protocol's configuration accessors, and the option-ROM image the
// firmware keeps for a function.
#include <cstring>

#include "firmware/services.h"

namespace boot::host {

namespace {

// Matches on the address of the protocol, so a copy of the protocol structure is not recognised.
// The result points into the deque itself.
pci_function *function_of(std::deque<pci_function> &all, efi_pci_io_protocol *self) {
  for (auto &fn : all)
    if (fn.protocol == self) return &fn;
  return nullptr;
}

// The bytes an access touches, or 0 when the width is not one UEFI defines.
u64 access_bytes(u32 width, u64 count) { return width <= EfiPciIoWidthUint64 ? (1ull << width) * count : 0; }

}  // namespace

// Common path of pci_read and pci_write, which differ only in the service name and the copy
// direction. Width 1 (16-bit units) with count 2 at offset 4 copies four bytes, 4 to 7. The copy
// is bytewise, so the offset need not be aligned.
efi_status firmware_services::pci_config_access(const char *service, efi_pci_io_protocol *self, u32 width,
                                                u32 offset, u64 count, void *buffer, bool write) {
  fake_firmware &f = fw();
  if (auto s = f.enter(service)) return *s;
  pci_function *fn = function_of(f.pci_, self);
  u64 bytes = access_bytes(width, count);
  // A count of zero also gives zero bytes, so it is refused here together with an undefined width.
  if (!fn || !buffer || !bytes) return EFI_INVALID_PARAMETER;
  // An access may end exactly at the last byte of the configuration space; one byte more is
  // refused and nothing is copied.
  if (offset + bytes > sizeof fn->config) return EFI_UNSUPPORTED;
  if (write) std::memcpy(fn->config + offset, buffer, bytes);
  else std::memcpy(buffer, fn->config + offset, bytes);
  return EFI_SUCCESS;
}

pci_function &fake_firmware::add_pci_function(u16 segment, u8 bus, u8 device, u8 function, u16 class_code,
                                              u16 command) {
  // Growing a deque at its end leaves existing elements in place, so references returned for
  // earlier functions stay valid.
  pci_function &fn = pci_.emplace_back();
  fn.segment = segment;
  fn.bus = bus;
  fn.device = device;
  fn.function = function;
  std::memset(fn.config, 0, sizeof fn.config);
  fn.config[0] = 0x34, fn.config[1] = 0x12;  // vendor and device IDs of a test device
  fn.config[2] = 0x11, fn.config[3] = 0x11;
  // Configuration space is little-endian: the low byte goes to the lower offset.
  fn.config[4] = (u8)command, fn.config[5] = (u8)(command >> 8);
  // For class_code 0x0604 this stores 0x04 at 0x0a and 0x06 at 0x0b, and the next line then picks
  // header type 1.
  fn.config[0x0a] = (u8)class_code, fn.config[0x0b] = (u8)(class_code >> 8);
  fn.config[0x0e] = (class_code >> 8) == 0x06 && (u8)class_code == 0x04 ? 1 : 0;  // bridges use header type 1
  fn.protocol = make<efi_pci_io_protocol>();
  fn.protocol->Pci.Read = firmware_services::pci_read;
  fn.protocol->Pci.Write = firmware_services::pci_write;
  fn.protocol->GetLocation = firmware_services::pci_get_location;
  fn.handle = new_handle();
  install(fn.handle, pci_io_protocol_guid, fn.protocol);
  return fn;
}

// 32-bit firmware keeps the image below 4 GiB, where it can name it.
void fake_firmware::set_option_rom(pci_function &fn, std::vector<u8> image, std::optional<u64> rom_size) {
  // The protocol holds only a raw pointer, so the bytes are handed to the firmware object instead
  // of staying in the by-value parameter.
  auto &kept = keep<std::vector<u8>>(std::move(image));
  // An empty image is published as a null pointer, because data() of an empty vector need not be
  // null.
  void *at = kept.empty() ? nullptr : kept.data();
  if (at && p32_) at = firmware_copy(kept);
  fn.protocol->RomImage = at;
  // An explicit rom_size wins over the real length, so the published size can disagree with the
  // image, even when the image is empty.
  fn.protocol->RomSize = rom_size ? *rom_size : kept.size();
}

EFI_ABI efi_status firmware_services::pci_read(efi_pci_io_protocol *self, u32 width, u32 offset, u64 count,
                                                void *buffer) {
  return pci_config_access("PciIo.Pci.Read", self, width, offset, count, buffer, false);
}

EFI_ABI efi_status firmware_services::pci_write(efi_pci_io_protocol *self, u32 width, u32 offset, u64 count,
                                                 void *buffer) {
  return pci_config_access("PciIo.Pci.Write", self, width, offset, count, buffer, true);
}

EFI_ABI efi_status firmware_services::pci_get_location(efi_pci_io_protocol *self, u64 *segment, u64 *bus,
                                                        u64 *device, u64 *function) {
  fake_firmware &f = fw();
  if (auto s = f.enter("PciIo.GetLocation")) return *s;
  pci_function *fn = function_of(f.pci_, self);
  // All four outputs are required; if one is null, none of them is written.
  if (!fn || !segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  *segment = fn->segment;
  *bus = fn->bus;
  *device = fn->device;
  *function = fn->function;
  return EFI_SUCCESS;
}

}  // namespace boot::host
