// Physical memory below 1 MiB (the BIOS data area, the paging-switch area).
// The host cannot map those addresses, so there the boot code reaches them
// through a buffer that tests provide.
#pragma once
#include "boot/types.h"

namespace boot {

#if BOOT_HOST
inline u8 *host_low_memory;  // stands for physical [0, 1 MiB)
inline u8 *low_memory(u64 physical) { return host_low_memory + physical; }
#else
// Hidden from the optimiser, which would take a constant low address for
// a stray pointer.
inline u8 *low_memory(u64 physical) {
  u8 *p = reinterpret_cast<u8 *>(physical);
  asm("" : "+r"(p));
  return p;
}
#endif

// BIOS data area words: base memory in KiB, and the EBDA's segment.
constexpr u64 BDA_BASE_MEMORY_KB = 0x413;
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;

}  // namespace boot
