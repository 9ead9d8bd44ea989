// The area the image works in on the legacy roads: init_size bytes from the
// kernel's default output address. The entry code copies the image to the
// area's end (code, data, stack, heap and page tables go there) and the
// kernel is unpacked at its start, or wherever the placement puts it. Before
// either is written, the memory must be there and hold nothing the kernel
// still needs; otherwise the boot stops with a line that says why.
#pragma once
#include "boot/boot_params.h"

namespace boot {

// The most entries of E820 extension records the check reads: it makes a
// pass over the whole map for each entry it moves past. A longer map is
// judged as one that was cut off.
constexpr u32 E820_EXTENSION_MAX_ENTRIES = 1024;

// entry64, before anything is written to the area: the loader's E820 map
// (when it has one: the table and its extension records) must hold
// [output, output + init_size) in RAM, but for bytes it does not describe
// when it may have been cut off; and the RAM disk, the command line, the
// setup_data records and the block must lie clear of the image's copy.
// Cleans the block first: its stale bytes could name a RAM disk or command
// line that is not there. Returns, or stops with a message after setting up
// the console the main routine would have.
BOOT_ASM_VISIBLE void image_area_check(boot_params *block, u64 output);

// The main routine, before it unpacks: the RAM disk, the command line, the
// setup_data records and the block must lie clear of [output, output + size).
void kernel_output_check(u64 output, u64 size);

}  // namespace boot
