// Intel TDX guest support: port I/O by hypercall and page acceptance, both
// through TDCALL to the TDX module.
#pragma once
#include "boot/processor.h"
#include "boot/types.h"

namespace boot {

// TDCALL leaves.
constexpr u64 TDX_LEAF_VMCALL = 0;       // TDG.VP.VMCALL: a hypercall
constexpr u64 TDX_LEAF_PAGE_ACCEPT = 6;  // TDG.MEM.PAGE.ACCEPT

// The registers a hypercall shares with the hypervisor (RCX's bitmap): RDX,
// RBX, RSI, RDI and R8 to R15.
constexpr u64 TDX_VMCALL_SHARED_REGS = 0xffcc;
constexpr u64 TDX_VMCALL_IO = 30;  // the I/O instruction hypercall (R11)

// Page sizes of TDG.MEM.PAGE.ACCEPT (RCX bits 2:0).
constexpr u64 TDX_PAGE_LEVEL_4K = 0, TDX_PAGE_LEVEL_2M = 1, TDX_PAGE_LEVEL_1G = 2;

// "IntelTDX    " as CPUID leaf 0x21 spells it in EBX, EDX and ECX.
constexpr u32 TDX_IDENT_EBX = 0x65746e49, TDX_IDENT_EDX = 0x5844546c, TDX_IDENT_ECX = 0x20202020;

// Whether CPUID leaf 0x21 names the TDX module: only inside a TDX guest.
bool tdx_guest_detected();

// A TDCALL that passes RCX, RDX and R8 to R11 and writes nothing back.
u64 tdx_tdcall(u64 leaf, tdx_regs *regs);
// The same, and the module's answer in those six registers comes back into
// the block.
u64 tdx_tdcall_ret(u64 leaf, tdx_regs *regs);
// A TDCALL that passes all 13 registers of the block and writes all 13
// back, leaving none of the hypervisor's values in a register.
BOOT_ASM_VISIBLE u64 tdx_tdcall_vmcall(u64 leaf, tdx_regs *regs);
// A hypercall: the TDCALL status must be 0 (else a fatal stop); returns the
// hypervisor's status (R10).
u64 tdx_vmcall(tdx_regs *regs);
[[noreturn]] void tdx_hypercall_failed();

u8 tdx_io_in8(u16 port);
void tdx_io_out8(u8 value, u16 port);
void tdx_io_out16(u16 value, u16 port);

// Inside a TDX guest: the port-I/O table's three slots become hypercalls.
void tdx_detect_bind_io();

// Accepts [start, end) with the largest pages that fit; false when a page
// cannot be accepted or the range does not fall on 4 KiB pages.
bool tdx_accept_range(u64 start, u64 end);

}  // namespace boot
