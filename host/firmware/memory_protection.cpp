/*
 * Fills in two firmware function tables whose change requests are only appended to file-level
 * vectors; no mapping is altered. The callbacks keep no state per installation, so the logs and
 * the GCD map are shared, and installing an interface again empties its log. Each callback goes
 * through enter() first, and a status from there ends the call before anything is recorded or
 * looked up. A recorded change does not update the GCD map, so later lookups still answer from
 * what add_dxe_services was given.
 */
#include "firmware/memory_protection.h"

namespace boot::host {

namespace {

std::vector<attribute_change> attribute_changes;
std::vector<efi_gcd_memory_space_descriptor> gcd_map;
std::vector<gcd_change> gcd_changes;

fake_firmware &fw() { return fake_firmware::current(); }

EFI_ABI efi_status set_attributes(efi_memory_attribute_protocol *, efi_physical_address base, u64 length,
                                  u64 attributes) {
  if (auto s = fw().enter("MemoryAttribute.SetMemoryAttributes")) return *s;
  attribute_changes.push_back({attribute_change::set, base, length, attributes});
  return EFI_SUCCESS;
}

EFI_ABI efi_status clear_attributes(efi_memory_attribute_protocol *, efi_physical_address base, u64 length,
                                    u64 attributes) {
  if (auto s = fw().enter("MemoryAttribute.ClearMemoryAttributes")) return *s;
  attribute_changes.push_back({attribute_change::clear, base, length, attributes});
  return EFI_SUCCESS;
}

EFI_ABI efi_status get_memory_space_descriptor(efi_physical_address address, efi_gcd_memory_space_descriptor *d) {
  if (auto s = fw().enter("DxeServices.GetMemorySpaceDescriptor")) return *s;
  for (const auto &g : gcd_map) {
    // Subtracting after the >= test avoids computing base + length, which could wrap at the top of
    // the address space. With base 0x1000 and length 0x1000, 0x1fff is held (0xfff < 0x1000) and
    // 0x2000 is not.
    bool holds = address >= g.BaseAddress && address - g.BaseAddress < g.Length;
    if (holds || (g.Length == 0 && g.BaseAddress == address)) {
      *d = g;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_ABI efi_status set_memory_space_attributes(efi_physical_address base, u64 length, u64 attributes) {
  if (auto s = fw().enter("DxeServices.SetMemorySpaceAttributes")) return *s;
  gcd_changes.push_back({base, length, attributes});
  return EFI_SUCCESS;
}

}  // namespace

efi_memory_attribute_protocol *add_memory_attribute_protocol(fake_firmware &f) {
  // References returned earlier by memory_attribute_changes() name this same vector, so they see
  // it emptied too.
  attribute_changes.clear();
  auto *p = f.make<efi_memory_attribute_protocol>();
  p->SetMemoryAttributes = set_attributes;
  p->ClearMemoryAttributes = clear_attributes;
  f.install(f.new_handle(), memory_attribute_protocol_guid, p);
  return p;
}

const std::vector<attribute_change> &memory_attribute_changes() { return attribute_changes; }

efi_dxe_services *add_dxe_services(fake_firmware &f, std::vector<efi_gcd_memory_space_descriptor> map) {
  gcd_map = std::move(map);
  gcd_changes.clear();
  auto *dxe = f.make<efi_dxe_services>();
  dxe->Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe->GetMemorySpaceDescriptor = get_memory_space_descriptor;
  dxe->SetMemorySpaceAttributes = set_memory_space_attributes;
  f.set_config_table(dxe_services_table_guid, dxe);
  return dxe;
}

const std::vector<gcd_change> &gcd_attribute_changes() { return gcd_changes; }

}  // namespace boot::host
