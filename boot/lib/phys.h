// Reading firmware-owned physical memory. The boot code runs identity-mapped,
// so a physical address is a pointer; host tests place their fake "physical"
// memory at the real addresses, except the first MiB (BIOS data area, EBDA,
// BIOS ROM), which they provide through the low-memory buffer.
#pragma once
#include "boot/types.h"
#include "lib/lib.h"
#include "lib/low_memory.h"

namespace boot {

#if BOOT_HOST
constexpr u64 HOST_LOW_MEMORY_END = 0x100000;
inline const u8 *phys_to_virt(u64 addr) {
  if (addr < HOST_LOW_MEMORY_END && host_low_memory) return low_memory(addr);
  // Hidden from the optimiser, as in the image's low_memory.
  const u8 *p = (const u8 *)addr;
  asm("" : "+r"(p));
  return p;
}
#else
inline const u8 *phys_to_virt(u64 addr) { return low_memory(addr); }
#endif

// Firmware tables put their fields at any byte offset.
template <class T>
inline T phys_read(u64 addr) {
  struct __attribute__((packed, may_alias)) unaligned {
    T value;
  };
  return ((const unaligned *)phys_to_virt(addr))->value;
}

// Whether the n bytes at addr are those given (a signature, a GUID).
inline bool phys_bytes_equal(u64 addr, const u8 *bytes, unsigned n) {
  return !bytes_differ(phys_to_virt(addr), bytes, n);
}

// The sum of n bytes modulo 256: 0 where a table's checksum byte holds.
inline u8 phys_byte_sum(u64 addr, unsigned n) {
  u8 sum = 0;
  for (unsigned i = 0; i < n; i++) sum = (u8)(sum + phys_read<u8>(addr + i));
  return sum;
}

}  // namespace boot
