// Entering the kernel with the paging depth it keeps: 5-level paging when the
// processor has it and the command line does not forbid it.
#pragma once
#include "boot/boot_params.h"

namespace boot {

// The 32-bit code blob that turns paging off, changes the depth and turns it
// on again; assembly in the image, copied below 1 MiB to run.
BOOT_ASM_VISIBLE const u8 paging_switch_trampoline[];
// Bytes to copy, and where in the blob the u16 offset of the far-jump target
// that must be relocated lies.
BOOT_ASM_VISIBLE const u32 paging_switch_trampoline_size;
BOOT_ASM_VISIBLE const u32 paging_switch_trampoline_reloc_slot;

constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;

BOOT_ASM_VISIBLE u64 trampoline_address;

// Whether 5-level paging is wanted (processor support and no "no5lvl").
bool five_level_wanted();
// The 8 KiB area below 1 MiB the switch borrows.
u64 trampoline_area_place(const boot_params *block);
BOOT_ASM_VISIBLE void paging_level_setup(boot_params *block, u64 top_page);

#if BOOT_HOST
// The host cannot run the blob: tests see the call (code address, argument).
extern void (*host_trampoline_hook)(u64 code, u64 top_table);
#endif

}  // namespace boot
