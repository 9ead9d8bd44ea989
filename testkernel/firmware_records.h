// What the firmware left for the kernel beyond the block's own fields: the
// PCI option-ROM records in setup_data, the SMBIOS product name and the
// unaccepted-memory table.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace testkernel {

// Whether the kernel's own map covers the bytes (main.cpp).
bool readable(boot::u64 address, boot::u64 bytes);
boot::u32 crc32(const boot::u8 *p, boot::u64 n);
bool guid_equal(const boot::efi_guid &a, const boot::efi_guid &b);
// The configuration table the firmware's system table lists under the GUID
// (with EL64 only), or null.
const boot::efi_configuration_table *config_table(const boot::boot_params *bp, const boot::efi_guid &guid);

void report_pci_roms(const boot::boot_params *bp);
void report_smbios(const boot::boot_params *bp);
void report_unaccepted(const boot::boot_params *bp);

}  // namespace testkernel
