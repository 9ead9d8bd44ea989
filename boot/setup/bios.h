// Every BIOS service is one interrupt with a full register block in and out.
#pragma once
#include "boot/types.h"

namespace boot::setup {

// The registers in the order a push-all leaves them, then the segment
// registers and the flags: bios_call.S loads and stores the block as it is.
struct bios_regs {
  union { u32 edi; u16 di; };
  union { u32 esi; u16 si; };
  union { u32 ebp; u16 bp; };
  u32 esp_slot;  // not loaded
  union { u32 ebx; u16 bx; struct { u8 bl, bh; }; };
  union { u32 edx; u16 dx; struct { u8 dl, dh; }; };
  union { u32 ecx; u16 cx; struct { u8 cl, ch; }; };
  union { u32 eax; u16 ax; struct { u8 al, ah; }; };
  u16 gs, fs, es, ds;
  u32 eflags;

  static constexpr u32 CF = 1 << 0;
  static constexpr u32 ZF = 1 << 6;
  bool carry() const { return eflags & CF; }
  bool zero() const { return eflags & ZF; }
};
static_assert(sizeof(bios_regs) == 44);
static_assert(__builtin_offsetof(bios_regs, eax) == 28 && __builtin_offsetof(bios_regs, gs) == 32 &&
              __builtin_offsetof(bios_regs, eflags) == 40);

// Zero, carry set (so a BIOS that returns without touching the flags reads
// as failing), and the segment fields at the setup segment.
void bios_regs_init(bios_regs *r);

#if BOOT_HOST
void bios_call(u8 interrupt, const bios_regs *in, bios_regs *out);
#else
extern "C" void bios_call(u8 interrupt, const bios_regs *in, bios_regs *out);
#endif

}  // namespace boot::setup
