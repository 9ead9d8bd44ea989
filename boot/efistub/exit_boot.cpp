// The stub's last contact with the firmware. The final map is fetched into
// a buffer that stays installed as the boot memory-map table; between that
// fetch and ExitBootServices nothing but filling efi_info happens, so the
// map key stays good unless the firmware itself changes the map, and then
// the map is fetched once more into the same buffer and the exit retried.
#include "efistub/exit_boot.h"

#include "boot/globals.h"
#include "efistub/firmware.h"
#include "efistub/memory_map.h"
#include "efistub/stub_options.h"
#include "efistub/unaccepted_memory.h"

namespace boot {

namespace {

// The block's table holds 128 entries; a first map of more than 96
// descriptors gets an extension with room for the rest and 32 more, which
// is what the final map may add.
constexpr u32 extension_threshold = E820_MAX_ENTRIES - 32;

}  // namespace

efi_status exit_boot(efi_handle image, boot_params *block, void **extension, u32 *extension_size) {
  *extension = nullptr;
  *extension_size = 0;
  memmap_record *first = nullptr;
  efi_status status = fetch_memory_map(&first, false);
  if (efi_error(status)) return status;

  u64 n = first->map_bytes / first->descriptor_size;
  if (n > extension_threshold) {
    u64 bytes = sizeof(setup_data) + sizeof(boot_e820_entry) * (n - extension_threshold);
    status = bytes > 0xffffffff ? EFI_OUT_OF_RESOURCES : firmware::allocate_pool(EfiLoaderData, bytes, extension);
    if (efi_error(status)) {
      *extension = nullptr;
      firmware::free_pool(first);
      return status;
    }
    *extension_size = (u32)bytes;
  }
  status = setup_unaccepted_table((u32)n, first);
  firmware::free_pool(first);

  exit_boot_context context{block, &block->efi_info};
  if (!efi_error(status)) status = exit_boot_services_retry(image, &context, fill_efi_info);
  // Before the first ExitBootServices the firmware still takes memory back.
  if (efi_error(status) && !firmware::exit_boot_services_called && *extension) {
    firmware::free_pool(*extension);
    *extension = nullptr;
    *extension_size = 0;
  }
  return status;
}

efi_status exit_boot_services_retry(efi_handle image, exit_boot_context *context, exit_boot_callback callback) {
  if (stub_disable_early_pci_dma) disable_pci_dma();
  memmap_record *map = nullptr;
  efi_status status = fetch_memory_map(&map, true);
  if (efi_error(status)) return status;
  status = callback(map, context);
  if (efi_error(status)) return status;

  status = firmware::exit_boot_services(image, map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was fetched: fetch it again into the same
  // installed buffer, describe it again, and try once more. The firmware's
  // second answer is held to what its first was: efi_info and the E820
  // conversion walk the map it describes.
  status = refetch_memory_map(map);
  if (efi_error(status)) return status;
  status = callback(map, context);
  if (efi_error(status)) return status;
  return firmware::exit_boot_services(image, map->map_key);
}

efi_status fill_efi_info(memmap_record *map, exit_boot_context *context) {
  efi_info *info = context->info;
  u64 systab = (u64)stub_system_table, descriptors = (u64)map->descriptors;
  info->efi_loader_signature = firmware_is_64bit ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
  info->efi_systab = (u32)systab;
  info->efi_systab_hi = (u32)(systab >> 32);
  info->efi_memdesc_size = (u32)map->descriptor_size;
  info->efi_memdesc_version = map->descriptor_version;
  info->efi_memmap = (u32)descriptors;
  info->efi_memmap_hi = (u32)(descriptors >> 32);
  info->efi_memmap_size = (u32)map->map_bytes;
  return EFI_SUCCESS;
}

}  // namespace boot
