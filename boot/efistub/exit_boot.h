// Leaving boot services, and the E820 table made from the final map.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

struct exit_boot_context {
  boot_params *block;
  efi_info *info;
};

using exit_boot_callback = efi_status (*)(memmap_record *map, exit_boot_context *context);

// Reserves the room the conversion needs beyond the block's 128 entries
// (the extension buffer, or null), builds the unaccepted-memory table, then
// leaves boot services with the final map installed for the kernel.
efi_status exit_boot(efi_handle image, boot_params *block, void **extension, u32 *extension_size);
efi_status exit_boot_services_retry(efi_handle image, exit_boot_context *context, exit_boot_callback callback);
efi_status fill_efi_info(memmap_record *map, exit_boot_context *context);
void disable_pci_dma();

// The final map, read through the block's efi_info, as E820 entries; beyond
// 128 they go into the extension, which is then linked last in setup_data.
efi_status efi_map_to_e820(boot_params *block, void *extension, u32 extension_size);

}  // namespace boot
