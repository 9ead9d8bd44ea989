// Inside a TDX guest the decompressor cannot execute IN and OUT (they would
// raise #VE, which it does not handle): it asks the hypervisor through the
// TDX module instead. Memory the firmware left unaccepted is accepted with
// the module's page-accept call, largest page first.
#include "ccguest/tdx.h"

#include "lib/console.h"

namespace boot {

static_assert(offsetof(tdx_regs, r10) == 0x20 && offsetof(tdx_regs, rbx) == 0x50 && offsetof(tdx_regs, rsi) == 0x60,
              "tdcall.S addresses the block by these offsets");

namespace {

constexpr u64 SZ_4K = 0x1000, SZ_2M = 0x200000, SZ_1G = 0x40000000;

constexpr u64 IO_READ = 0, IO_WRITE = 1;

u64 io_hypercall(tdx_regs *regs, u64 size, u64 direction, u16 port, u64 value) {
  regs->r11 = TDX_VMCALL_IO;
  regs->r12 = size;
  regs->r13 = direction;
  regs->r14 = port;
  regs->r15 = value;
  return tdx_vmcall(regs);
}

void io_write(u64 size, u64 value, u16 port) {
  tdx_regs regs{};
  io_hypercall(&regs, size, IO_WRITE, port, value);  // a failed write is not worth stopping for
}

// One TDG.MEM.PAGE.ACCEPT of the page at start with the given level.
bool accept_page(u64 start, u64 level) {
  tdx_regs regs{};
  regs.rcx = start | level;
  return tdx_tdcall(TDX_LEAF_PAGE_ACCEPT, &regs) == 0;
}

}  // namespace

bool tdx_guest_detected() {
  cpu::cpuid_result r = cpu::cpuid(0x21, 0);
  return r.ebx == TDX_IDENT_EBX && r.edx == TDX_IDENT_EDX && r.ecx == TDX_IDENT_ECX;
}

namespace {

// A module call passes RCX, RDX and R8 to R11 (the rest 0) and answers in
// the same six.
u64 module_call(u64 leaf, tdx_regs *regs, bool write_back) {
  tdx_regs io{};
  io.rcx = regs->rcx;
  io.rdx = regs->rdx;
  io.r8 = regs->r8;
  io.r9 = regs->r9;
  io.r10 = regs->r10;
  io.r11 = regs->r11;
  u64 status = cpu::tdcall(leaf, &io);
  if (write_back) {
    regs->rcx = io.rcx;
    regs->rdx = io.rdx;
    regs->r8 = io.r8;
    regs->r9 = io.r9;
    regs->r10 = io.r10;
    regs->r11 = io.r11;
  }
  return status;
}

}  // namespace

u64 tdx_tdcall(u64 leaf, tdx_regs *regs) { return module_call(leaf, regs, false); }
u64 tdx_tdcall_ret(u64 leaf, tdx_regs *regs) { return module_call(leaf, regs, true); }

#if BOOT_HOST
// The image clears the hypervisor's values from the registers in assembly
// (tdcall.S); on the host the fake processor's TDCALL leaves none behind.
u64 tdx_tdcall_vmcall(u64 leaf, tdx_regs *regs) { return cpu::tdcall(leaf, regs); }
#endif

void tdx_hypercall_failed() { boot_fatal("TDVMCALL failed. TDX module bug?"); }

u64 tdx_vmcall(tdx_regs *regs) {
  regs->rcx = TDX_VMCALL_SHARED_REGS;
  if (tdx_tdcall_vmcall(TDX_LEAF_VMCALL, regs)) tdx_hypercall_failed();
  return regs->r10;
}

u8 tdx_io_in8(u16 port) {
  tdx_regs regs{};
  if (io_hypercall(&regs, 1, IO_READ, port, 0)) return 0xff;
  return static_cast<u8>(regs.r11);
}

void tdx_io_out8(u8 value, u16 port) { io_write(1, value, port); }
void tdx_io_out16(u16 value, u16 port) { io_write(2, value, port); }

void tdx_detect_bind_io() {
  if (!tdx_guest_detected()) return;
  port_io_table.read_byte = tdx_io_in8;
  port_io_table.write_byte = tdx_io_out8;
  port_io_table.write_word = tdx_io_out16;
}

bool tdx_accept_range(u64 start, u64 end) {
  while (start < end) {
    u64 len = end - start;
    if (!(start % SZ_1G) && len >= SZ_1G && accept_page(start, TDX_PAGE_LEVEL_1G)) {
      start += SZ_1G;
      continue;
    }
    if (!(start % SZ_2M) && len >= SZ_2M && accept_page(start, TDX_PAGE_LEVEL_2M)) {
      start += SZ_2M;
      continue;
    }
    if (!(start % SZ_4K) && len >= SZ_4K && accept_page(start, TDX_PAGE_LEVEL_4K)) {
      start += SZ_4K;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace boot
