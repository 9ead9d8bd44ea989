// The stub's main routine, which every UEFI road reaches, and its two small
// companions: the exit to the firmware and the decompression error report.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

// From the system table's check to the jump into the kernel. With a null
// block (the PE roads) the stub makes its own; a handover loader's block is
// completed. Never returns: it ends in the kernel, in stub_exit, or (when
// boot services are already gone) halted.
BOOT_ASM_VISIBLE [[noreturn]] void efi_stub_entry(efi_handle handle, efi_system_table *system_table,
                                                  boot_params *block);

// Exit(handle, status); the call layer narrows the status for 32-bit firmware.
// Halts should the firmware return.
[[noreturn]] void stub_exit(efi_handle handle, efi_status status);

// The callback unpack_kernel reports decompression failures through.
void decompress_error_report(const char *message);

// The jump into the kernel at entry, with the block's address in RSI.
BOOT_ASM_VISIBLE [[noreturn]] void stub_enter_kernel(u64 entry, boot_params *block);

#if BOOT_HOST
namespace host {
// Thrown by stub_enter_kernel on the host: where the kernel would have run.
struct kernel_entered {
  u64 entry;
  boot_params *block;
};
}  // namespace host
#endif

}  // namespace boot
