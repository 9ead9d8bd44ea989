// Two ways firmware lets an image change how its memory is mapped: the UEFI
// memory-attribute protocol and the PI DXE services' memory-space calls.
// Each records the changes asked of it, in order; the DXE services answer
// descriptor lookups from a GCD map the test writes.
#pragma once
#include <vector>

#include "firmware/fake_firmware.h"

namespace boot::host {

struct attribute_change {
  enum kind_t : u8 { set, clear } kind;  // SetMemoryAttributes, ClearMemoryAttributes
  u64 base, length, attributes;
  bool operator==(const attribute_change &) const = default;
};

// Installs the memory-attribute protocol on a handle of its own. Its calls
// are "MemoryAttribute.SetMemoryAttributes" and
// "MemoryAttribute.ClearMemoryAttributes".
efi_memory_attribute_protocol *add_memory_attribute_protocol(fake_firmware &fw);
// The changes the protocol applied (faulted calls are not among them).
const std::vector<attribute_change> &memory_attribute_changes();

struct gcd_change {
  u64 base, length, attributes;
  bool operator==(const gcd_change &) const = default;
};

// Installs a DXE services table (signature "DXE_SERV") as a configuration
// table over the given GCD map. GetMemorySpaceDescriptor answers with the
// descriptor that holds the address, or one of length 0 that starts there,
// and EFI_NOT_FOUND otherwise. Calls: "DxeServices.GetMemorySpaceDescriptor",
// "DxeServices.SetMemorySpaceAttributes".
efi_dxe_services *add_dxe_services(fake_firmware &fw, std::vector<efi_gcd_memory_space_descriptor> map);
const std::vector<gcd_change> &gcd_attribute_changes();

}  // namespace boot::host
