// What the stub's main routine finds out about the firmware and keeps for
// the steps that follow (all null until found).
#pragma once
#include "boot/efi.h"

namespace boot {

// The image's own loaded-image protocol, on the PE roads only.
extern const void *stub_loaded_image;
// The PI DXE services table, when present with a valid signature.
extern efi_dxe_services *stub_dxe_services;
// The UEFI memory-attribute protocol, when the firmware offers it.
extern efi_memory_attribute_protocol *stub_memory_attribute;

}  // namespace boot
