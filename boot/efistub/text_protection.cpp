// Firmware may map the memory it hands out no-execute, or read-only, so code
// that the stub places there (the kernel, the paging trampoline) must be
// made executable before it runs.
#include "efistub/text_protection.h"

#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/stub_state.h"

namespace boot {

namespace {

constexpr u64 PROTECTIONS = EFI_MEMORY_RO | EFI_MEMORY_XP;

bool is_system_memory(u32 gcd_type) {
  return gcd_type == EfiGcdMemoryTypeSystemMemory || gcd_type == EfiGcdMemoryTypeMoreReliable;
}

// The DXE services can only replace a range's attributes, so the protected
// parts of [start, end) get write-back alone: writable and executable. The
// walk follows the firmware's descriptors from start; one that does not
// carry the walk past the address it was asked about (empty, wrapping past
// the top, or lying below it) ends the walk rather than repeating it.
void unprotect_through_dxe(u64 start, u64 end, u64 page_start, u64 page_end) {
  for (u64 address = start; address < end;) {
    efi_gcd_memory_space_descriptor d;
    if (efi_error(firmware::gcd_memory_space_descriptor(stub_dxe_services, address, &d))) return;
    u64 next = d.BaseAddress + d.Length;
    if (d.Length == 0 || next <= address) return;
    address = next;
    if (!is_system_memory(d.GcdMemoryType) || !(d.Attributes & PROTECTIONS)) continue;
    u64 from = d.BaseAddress > page_start ? d.BaseAddress : page_start;
    u64 to = next < page_end ? next : page_end;
    if (from >= to) continue;
    efi_status status = firmware::gcd_set_memory_space_attributes(stub_dxe_services, from, to - from, EFI_MEMORY_WB);
    if (efi_error(status)) {
      stub_message(STUB_LEVEL_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", from, to,
                   status);
      return;
    }
  }
}

u64 page_down(u64 address) { return address & ~(EFI_PAGE_SIZE - 1); }
u64 page_up(u64 address) { return (address + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

}  // namespace

efi_status unprotect_range(u64 start, u64 size) {
  // An empty range has no page to change: the firmware is not asked.
  if (size == 0) return EFI_SUCCESS;
  u64 end = start + size;
  u64 page_start = page_down(start), page_end = page_up(end);

  if (stub_memory_attribute) {
    efi_status status = firmware::memory_attributes_set(stub_memory_attribute, page_start, page_end - page_start,
                                                        EFI_MEMORY_RO);
    if (efi_error(status)) {
      stub_message(STUB_LEVEL_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = firmware::memory_attributes_clear(stub_memory_attribute, page_start, page_end - page_start,
                                               EFI_MEMORY_XP);
    if (efi_error(status)) {
      stub_message(STUB_LEVEL_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (stub_dxe_services) unprotect_through_dxe(start, end, page_start, page_end);
  return EFI_SUCCESS;
}

efi_status reprotect_range(u64 start, u64 size) {
  if (size == 0 || !stub_memory_attribute) return EFI_SUCCESS;
  u64 page_start = page_down(start), length = page_up(start + size) - page_start;
  efi_status status = firmware::memory_attributes_clear(stub_memory_attribute, page_start, length, EFI_MEMORY_RO);
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_WARNING "WARNING: Failed to clear EFI_MEMORY_RO attribute\n");
    return status;
  }
  // Writable is what the firmware needs of the pages it gets back; left
  // executable, they do it no harm.
  if (efi_error(firmware::memory_attributes_set(stub_memory_attribute, page_start, length, EFI_MEMORY_XP)))
    stub_message(STUB_LEVEL_WARNING "WARNING: Failed to set EFI_MEMORY_XP attribute\n");
  return EFI_SUCCESS;
}

}  // namespace boot
