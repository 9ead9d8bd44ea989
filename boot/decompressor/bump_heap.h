// The decompressor's bump heap: blocks are handed out in order and the whole
// heap is reclaimed at once, when the last live block is released.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr u64 boot_heap_size = 0x30000;

BOOT_ASM_VISIBLE u64 bump_heap_start;  // 0 until set
BOOT_ASM_VISIBLE u64 bump_heap_end;    // 0: no bound
BOOT_ASM_VISIBLE u64 bump_heap_next;   // 0: the heap start
BOOT_ASM_VISIBLE u32 bump_heap_live;

// The heap's area in the image's uninitialised data.
BOOT_ASM_VISIBLE u8 boot_heap_area[boot_heap_size];

void *bump_heap_alloc(s32 size);
void bump_heap_release(void *block);

}  // namespace boot
