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
constexpr u64 CR4_LA57 = 1ull << 12;
// A new level-5 table's one entry over the current level-4 table: present,
// writable, user, accessed, dirty.
constexpr u64 LEVEL5_ENTRY_FLAGS = 0x67;

BOOT_ASM_VISIBLE u64 trampoline_address;

bool processor_has_la57();
// Whether 5-level paging is wanted (processor support and no "no5lvl").
bool five_level_wanted();
// The table a page-table entry (or CR3) names: its address bits without the
// encryption bit and the flags.
u64 page_table_address(u64 entry);
// Makes the far-jump target of a blob copied to code (which runs at
// code_address) absolute.
void trampoline_relocate(u8 *code, u64 code_address);
// Runs the blob at code with the new top-level table: paging goes off, the
// table is loaded, CR4.LA57 flips, paging comes back on.
void trampoline_call(u64 code, u64 top_table);
// The 8 KiB area below 1 MiB the switch borrows.
u64 trampoline_area_place(const boot_params *block);
BOOT_ASM_VISIBLE void paging_level_setup(boot_params *block, u64 top_page);

#if BOOT_HOST
// The host cannot run the blob: tests see the call (code address, argument).
extern void (*host_trampoline_hook)(u64 code, u64 top_table);
#endif

}  // namespace boot
