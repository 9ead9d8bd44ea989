// Shutting off PCI bus mastering before leaving boot services, so no device
// keeps writing into memory the kernel is about to take over: devices behind
// bridges lose their drivers, then the bridges stop forwarding their DMA.
// Devices on bus 0 and VGA-compatible controllers keep their drivers (the
// console must keep working).
#include "efistub/exit_boot.h"
#include "efistub/firmware.h"
#include "efistub/message.h"

namespace boot {

namespace {

constexpr u32 pci_command = 0x04;
constexpr u32 pci_class_code = 0x0a;  // base class in the high byte, subclass in the low
constexpr u16 pci_command_bus_master = 0x4;
constexpr u16 pci_class_vga = 0x0300;
constexpr u16 pci_class_bridge = 0x0604;

bool read16(void *pci, u32 offset, u16 *value) {
  return !efi_error(firmware::pci_config_read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

void *pci_io_of(efi_handle handle) {
  void *pci = nullptr;
  if (efi_error(firmware::handle_protocol(handle, pci_io_protocol_guid, &pci))) return nullptr;
  return pci;
}

}  // namespace

void disable_pci_dma() {
  u64 count = 0;
  efi_handle *handles = nullptr;
  if (efi_error(firmware::locate_handle_buffer(pci_io_protocol_guid, &count, &handles))) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    if (handles) firmware::free_pool(handles);
    return;
  }

  for (u64 i = 0; i < count; i++) {
    void *pci = pci_io_of(firmware::handle_at(handles, i));
    u64 segment, bus, device, function;
    u16 class_code;
    if (!pci || efi_error(firmware::pci_get_location(pci, &segment, &bus, &device, &function)) ||
        !read16(pci, pci_class_code, &class_code))
      continue;
    if (bus == 0 || class_code == pci_class_vga) continue;
    firmware::disconnect_controller(firmware::handle_at(handles, i));
  }

  for (u64 i = 0; i < count; i++) {
    void *pci = pci_io_of(firmware::handle_at(handles, i));
    u16 class_code, command;
    if (!pci || !read16(pci, pci_class_code, &class_code) || class_code != pci_class_bridge) continue;
    if (!read16(pci, pci_command, &command) || !(command & pci_command_bus_master)) continue;
    command &= ~pci_command_bus_master;
    if (efi_error(firmware::pci_config_write(pci, EfiPciIoWidthUint16, pci_command, 1, &command)))
      stub_message(STUB_LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
  firmware::free_pool(handles);
}

}  // namespace boot
