// Where the running image lies: it copies itself, so code that reports or
// maps its own place asks at run time.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr u64 PGTABLE_POOL_SIZE = 0x20000;

#if BOOT_HOST
// Tests set them.
extern u64 host_image_head, host_image_end, host_pgtable_pool_area;
inline u64 image_head() { return host_image_head; }
inline u64 image_end() { return host_image_end; }
inline u64 pgtable_pool_address() { return host_pgtable_pool_area; }
#else
// From the image's linker script.
BOOT_ASM_VISIBLE u8 _head[];
BOOT_ASM_VISIBLE u8 pgtable_pool_area[];
BOOT_ASM_VISIBLE u8 last_page_area[];
inline u64 image_head() { return reinterpret_cast<u64>(_head); }
inline u64 image_end() { return reinterpret_cast<u64>(last_page_area) + 0x1000; }
inline u64 pgtable_pool_address() { return reinterpret_cast<u64>(pgtable_pool_area); }
#endif

}  // namespace boot
