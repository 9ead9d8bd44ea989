// The kernel's paging depth on the 64-bit UEFI roads: the firmware's tables
// have whichever depth it chose, and the kernel is entered with the one the
// command line asks for.
#pragma once
#include "boot/efi.h"

namespace boot {

// Two pages below 4 GiB: the trampoline's code, then the page for a new
// top-level table. 0 until prepared.
extern u64 paging_trampoline_page;
// Null, 32-bit code (selector 8), 64-bit code (selector 0x10).
extern const u64 stub_gdt[3];

// Prepares the trampoline while pages can still be allocated, when the
// firmware is 64-bit and the processor has 5-level paging; fails only when
// the pages cannot be had.
efi_status efi_setup_5level_paging();
// Gives the trampoline's pages back, when the boot fails before the kernel.
void paging_trampoline_release();
// After boot services are gone: changes the depth when it is not the wanted
// one.
void switch_paging_depth();

}  // namespace boot
