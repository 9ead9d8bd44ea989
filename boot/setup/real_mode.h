// What the setup program does in real mode beyond plain C++: reach memory
// outside its own segment, read its segment and stack registers, halt, and
// leave for protected mode.
//
// Everything lies in one segment, the setup segment, at whose offset 0 the
// loader placed the boot sector; code, data, stack and heap share it, and a
// near pointer is an offset in it. The host build replaces these routines
// with host/bios, whose fake real-mode memory holds the setup segment, so
// tests see the BIOS read and write the same bytes the code does.
#pragma once
#include "boot/types.h"

namespace boot::setup {

#if BOOT_HOST

u16 data_segment();
u16 stack_pointer();
u8 *near_base();  // offset 0 of the setup segment
u8 far_read8(u16 segment, u16 offset);
u16 far_read16(u16 segment, u16 offset);
u32 far_read32(u16 segment, u16 offset);
void far_write8(u16 segment, u16 offset, u8 value);
void far_write16(u16 segment, u16 offset, u16 value);
void far_write32(u16 segment, u16 offset, u32 value);
bool cpuid_instruction_present();
void interrupts_off();
void realmode_hook_call(u32 far_pointer);
[[noreturn]] void setup_halt();
[[noreturn]] void protected_mode_jump(u32 code32_start, u32 boot_params_linear);

template <class T>
T *near_ptr(u32 offset) {
  return reinterpret_cast<T *>(near_base() + offset);
}
inline u32 near_offset(const void *p) { return static_cast<u32>(static_cast<const u8 *>(p) - near_base()); }

#else

inline u16 data_segment() {
  u16 s;
  asm("movw %%ds, %0" : "=rm"(s));
  return s;
}
inline u16 stack_pointer() {
  u16 sp;
  asm volatile("movw %%sp, %0" : "=rm"(sp));
  return sp;
}

// FS reaches the other segments; the compiler never uses it.
#define SETUP_FAR_ACCESS(bits, type, suffix, reg)                                                    \
  inline type far_read##bits(u16 segment, u16 offset) {                                             \
    type v;                                                                                         \
    asm volatile("movw %1, %%fs\n\tmov" suffix " %%fs:(%2), %0"                                     \
                 : "=" reg(v)                                                                       \
                 : "rm"(segment), "r"(u32{offset})                                                  \
                 : "memory");                                                                       \
    return v;                                                                                       \
  }                                                                                                 \
  inline void far_write##bits(u16 segment, u16 offset, type value) {                                \
    asm volatile("movw %0, %%fs\n\tmov" suffix " %1, %%fs:(%2)" ::"rm"(segment), reg(value),       \
                 "r"(u32{offset})                                                                   \
                 : "memory");                                                                       \
  }
SETUP_FAR_ACCESS(8, u8, "b", "q")
SETUP_FAR_ACCESS(16, u16, "w", "r")
SETUP_FAR_ACCESS(32, u32, "l", "r")
#undef SETUP_FAR_ACCESS

// The ID flag (EFLAGS bit 21) can be changed only on a processor that has
// the CPUID instruction; on older ones CPUID is an invalid opcode.
inline bool cpuid_instruction_present() {
  u32 before, after;
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after));
  return (before ^ after) & 0x200000;
}

inline void interrupts_off() { asm volatile("cli" ::: "memory"); }

[[noreturn]] inline void setup_halt() {
  for (;;) asm volatile("hlt");
}

// pmjump.S
extern "C" void realmode_hook_call(u32 far_pointer);
extern "C" [[noreturn]] void protected_mode_jump(u32 code32_start, u32 boot_params_linear);

template <class T>
T *near_ptr(u32 offset) {
  // Hidden from the optimiser, which would take a small constant for a
  // stray pointer.
  T *p = reinterpret_cast<T *>(offset);
  asm("" : "+r"(p));
  return p;
}
inline u32 near_offset(const void *p) { return reinterpret_cast<u32>(p); }

#endif

// The linear address of a near pointer.
inline u32 linear_address(const void *p) { return u32{data_segment()} * 16 + near_offset(p); }

}  // namespace boot::setup
