// The final EFI memory map as the kernel's E820 table. Boot services are gone
// when this runs: it calls no firmware service and reads the map only
// through the block's efi_info.
#include "efistub/exit_boot.h"
#include "efistub/stub_options.h"
#include "efistub/unaccepted_memory.h"
#include "lib/phys.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

constexpr u32 alt_mem_k_value = 0x8000;
// Differs from the E820 types returned below, so it can mark a descriptor to skip.
constexpr u32 no_entry = 0;

u32 e820_type_of(u32 efi_type, u64 attribute) {
  switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      // Boot services are over, so their memory is ordinary RAM like the loader's. Memory marked
      // EFI_MEMORY_SP is held back only while soft reservation is enabled.
      return soft_reserve_enabled() && (attribute & EFI_MEMORY_SP) ? E820_TYPE_SOFT_RESERVED : E820_TYPE_RAM;
    case EfiUnacceptedMemoryType:
      return E820_TYPE_RAM;
    case EfiUnusableMemory:
      return E820_TYPE_UNUSABLE;
    case EfiACPIReclaimMemory:
      return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
      return E820_TYPE_NVS;
    case EfiPersistentMemory:
      return E820_TYPE_PMEM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return E820_TYPE_RESERVED;
    default:
      return no_entry;
  }
}

}  // namespace

// Fills the block's own table first and puts the overflow in extension, which becomes a setup_data
// record. On an error return e820_entries is not updated.
efi_status efi_map_to_e820(boot_params *block, void *extension, u32 extension_size) {
  block->alt_mem_k = alt_mem_k_value;
  const efi_info &info = block->efi_info;
  // Firmware may use descriptors longer than the struct, so the loop steps by the reported size.
  // Rejecting smaller ones also rules out a division by zero.
  if (info.efi_memdesc_size < sizeof(efi_memory_descriptor)) return EFI_LOAD_ERROR;
  u32 n = info.efi_memmap_size / info.efi_memdesc_size;
  u64 map = (u64)info.efi_memmap_hi << 32 | info.efi_memmap;

  // need: the extension's size if every descriptor still to come made an
  // entry of its own.
  u32 need = sizeof(setup_data) + sizeof(boot_e820_entry) * n;
  u32 count = 0;
  boot_e820_entry *last = nullptr;
  boot_e820_entry *out = block->e820_table;
  for (u32 i = 0; i < n; i++, need -= sizeof(boot_e820_entry)) {
    u64 d = map + (u64)i * info.efi_memdesc_size;
    u32 efi_type = phys_read<u32>(d);
    u32 type = e820_type_of(efi_type, phys_read<u64>(d + offsetof(efi_memory_descriptor, Attribute)));
    if (type == no_entry) continue;
    u64 start = phys_read<u64>(d + offsetof(efi_memory_descriptor, PhysicalStart));
    u64 bytes = efi_range_bytes(start, phys_read<u64>(d + offsetof(efi_memory_descriptor, NumberOfPages)));
    // Done before merging, since a merged entry no longer shows which part was unaccepted.
    if (efi_type == EfiUnacceptedMemoryType) record_unaccepted_range(start, start + bytes);

    // RAM at 0x1000 of 0x2000 bytes followed by RAM at 0x3000 of 0x4000 bytes becomes one entry of
    // 0x6000 bytes. last may point into either table, so merging also works across the boundary.
    if (last && last->type == type && last->addr + last->size == start) {
      last->size += bytes;
      continue;
    }
    // Reached once, when the first overflow entry is due. need then covers this descriptor and
    // those after it: with 200 descriptors and i at 150, the header plus 50 entries.
    if (count == E820_MAX_ENTRIES) {
      if (!extension || extension_size < need) return EFI_BUFFER_TOO_SMALL;
      out = reinterpret_cast<boot_e820_entry *>(static_cast<setup_data *>(extension)->data);
    }
    *out = {start, bytes, type};
    last = out++;
    count++;
  }

  // The record's length counts the overflow entries alone. Clamping count afterwards makes
  // e820_entries describe just the block's table.
  if (count > E820_MAX_ENTRIES) {
    auto *record = static_cast<setup_data *>(extension);
    record->next = 0;
    record->type = SETUP_TYPE_E820_EXTENSION;
    record->len = sizeof(boot_e820_entry) * (count - E820_MAX_ENTRIES);
    setup_data_link(block, setup_data_last(block), (u64)record);
    count = E820_MAX_ENTRIES;
  }
  block->e820_entries = (u8)count;
  return EFI_SUCCESS;
}

}  // namespace boot
