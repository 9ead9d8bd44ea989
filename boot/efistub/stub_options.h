// The options that steer the stub, parsed from the kernel command line.
#pragma once
#include "boot/efi.h"

namespace boot {

// Zero at load; written only by parse_stub_options.
extern u8 stub_nokaslr;
extern u8 stub_noinitrd;
extern u8 stub_no5lvl;
extern s32 stub_mem_encrypt;  // 1 on, -1 off, 0 not given
extern u8 stub_nochunk;
extern u8 stub_nosoftreserve;
extern u8 stub_disable_early_pci_dma;

// EFI_SUCCESS, or the status of the failed pool allocation for the work copy.
// A null command line changes nothing.
efi_status parse_stub_options(const char *cmdline);

// Whether specific-purpose (soft-reserved) memory is kept out of the
// kernel's placement and reported as soft-reserved: yes unless
// `efi=nosoftreserve` was parsed. On the legacy roads the parser never runs,
// so the answer there is always yes.
bool soft_reserve_enabled();

}  // namespace boot
