// The decompressor's main routine on the legacy roads: from a block and a
// default output address to the kernel's entry address.
#pragma once
#include "boot/boot_params.h"

namespace boot {

// The running image's heap must lie below this: the decompressor's own
// addresses are bounded by 4-level paging whatever the kernel gets.
constexpr u64 decompressor_address_bound = 1ull << 46;

BOOT_ASM_VISIBLE u64 decompressor_main(boot_params *block, u64 output);

// The later of the first "mem_encrypt=on" and the first "mem_encrypt=off"
// on the command line wins.
bool mem_encrypt_requested();
// The text screen the loader left, cut to the lines that fit the text
// window: monochrome mode 7 has its own CRT controller and buffer.
void text_screen_setup(const boot_params *block);
// The console: that text screen (none in an SEV-ES guest), port I/O by
// hypercall in a TDX guest, and the serial port the command line names.
void console_setup(const boot_params *block);
// Stops the boot unless the chosen addresses can hold the kernel.
void destination_check(u64 output, u64 virtual_offset, u64 heap_start, u64 needed);

}  // namespace boot
