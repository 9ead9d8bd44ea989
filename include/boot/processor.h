// Every privileged instruction the boot code executes, in one place.
//
// The boot build inlines the instruction; the host build calls the scriptable
// fake of host/cpu/fake_processor.h so tests decide what CPUID answers, what
// RDRAND yields, what a port reads and what a halt does, and a simulated
// confidential-computing platform (host/cc) answers VMGEXIT, PVALIDATE,
// RMPADJUST and TDCALL as the hardware and the hypervisor would.
#pragma once
#include "boot/types.h"

namespace boot {

// The registers a TDCALL carries both ways, in the order the TDX guest code
// lays them out (RAX, the leaf, travels separately).
struct tdx_regs {
  u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};

}  // namespace boot

namespace boot::cpu {

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};

struct descriptor_pointer {
  u16 limit;
  u64 base;
} __attribute__((packed));

// The registers a VMGEXIT hands to the hypervisor (or, through it, to the
// secure VM service module) and receives back.
struct vmgexit_regs {
  u64 rax, rcx, rdx, r8, r9;
};

// PVALIDATE's answer: EAX, and the carry flag that says the page already was
// in the state asked for, so nothing changed.
struct pvalidate_result {
  u32 status;
  bool unchanged;
};

constexpr u32 RMP_PAGE_4K = 0, RMP_PAGE_2M = 1;

#if BOOT_HOST

cpuid_result cpuid(u32 leaf, u32 subleaf);
u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);
u64 read_cr0();
u64 read_cr2();
u64 read_cr3();
u64 read_cr4();
void write_cr0(u64 value);
void write_cr3(u64 value);
void write_cr4(u64 value);
bool rdrand64(u64 *value);
u64 rdtsc();
void pause();
void fpu_init();
void fpu_store_status(u16 *status);
void fpu_store_control(u16 *control);
void load_idt(const descriptor_pointer *idt);
void load_gdt(const descriptor_pointer *gdt);
u8 in8(u16 port);
u16 in16(u16 port);
u32 in32(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);
void out32(u32 value, u16 port);
void mfence();
void clflush(const volatile void *line);
[[noreturn]] void halt_forever();
// Halts with the stack pointer moved to an address where any interruption
// faults for good.
[[noreturn]] void halt_forever_with_stack(u64 rsp);
// The halt that ends a fatal stop, whose text is already on the console. The
// fake ends the test case there, with that text.
[[noreturn]] void fatal_halt(const char *text);
// RFLAGS as it was, with interrupts now disabled; and back.
u64 irq_save_disable();
void irq_restore(u64 flags);
void vmgexit();
void vmgexit(vmgexit_regs *regs);
pvalidate_result pvalidate(u64 va, u32 page_size, bool validate);
u32 rmpadjust(u64 va, u32 page_size, u64 attributes);
u64 xgetbv(u32 index);
u64 tdcall(u64 leaf, tdx_regs *regs);

#else

inline cpuid_result cpuid(u32 leaf, u32 subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}
inline u64 read_msr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64)hi << 32 | lo;
}
inline void write_msr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}
// Control registers are as wide as the mode's registers (unsigned long): the
// 16-bit setup program, which runs before long mode, shares these accessors.
#define BOOT_CR_ACCESS(n)                                         \
  inline u64 read_cr##n() {                                       \
    unsigned long v;                                              \
    asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory");       \
    return v;                                                     \
  }
BOOT_CR_ACCESS(0)
BOOT_CR_ACCESS(2)
BOOT_CR_ACCESS(3)
BOOT_CR_ACCESS(4)
#undef BOOT_CR_ACCESS
inline void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"((unsigned long)v) : "memory"); }
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"((unsigned long)v) : "memory"); }
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"((unsigned long)v) : "memory"); }
inline bool rdrand64(u64 *value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}
inline u64 rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64)hi << 32 | lo;
}
inline void pause() { asm volatile("pause" ::: "memory"); }
inline void fpu_init() { asm volatile("fninit" ::: "memory"); }
inline void fpu_store_status(u16 *status) { asm volatile("fnstsw %0" : "=m"(*status)); }
inline void fpu_store_control(u16 *control) { asm volatile("fnstcw %0" : "=m"(*control)); }
// "memory": the table the pointer names must be written before it is in use.
inline void load_idt(const descriptor_pointer *idt) { asm volatile("lidt %0" ::"m"(*idt) : "memory"); }
inline void load_gdt(const descriptor_pointer *gdt) { asm volatile("lgdt %0" ::"m"(*gdt) : "memory"); }
inline u8 in8(u16 port) {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u16 in16(u16 port) {
  u16 v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u32 in32(u16 port) {
  u32 v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void out8(u8 v, u16 port) { asm volatile("outb %b0, %w1" ::"a"(v), "Nd"(port)); }
inline void out16(u16 v, u16 port) { asm volatile("outw %w0, %w1" ::"a"(v), "Nd"(port)); }
inline void out32(u32 v, u16 port) { asm volatile("outl %0, %w1" ::"a"(v), "Nd"(port)); }
inline void mfence() { asm volatile("mfence" ::: "memory"); }
inline void clflush(const volatile void *line) { asm volatile("clflush %0" ::"m"(*(const volatile u8 *)line) : "memory"); }
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
[[noreturn]] inline void halt_forever_with_stack(u64 rsp) {
  asm volatile("mov %0, %%rsp\n1: hlt\n\tjmp 1b" ::"r"(rsp) : "memory");
  __builtin_unreachable();
}
[[noreturn]] inline void fatal_halt(const char *) { halt_forever(); }
inline u64 irq_save_disable() {
  u64 flags;
  asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags)::"memory");
  return flags;
}
inline void irq_restore(u64 flags) {
  if (flags & (1u << 9)) asm volatile("sti" ::: "memory");
}
// VMGEXIT reads what the GHCB MSR and the GHCB page hold: "memory".
inline void vmgexit() { asm volatile("vmgexit" ::: "memory"); }
inline void vmgexit(vmgexit_regs *regs) {
  register u64 r8 asm("r8") = regs->r8;
  register u64 r9 asm("r9") = regs->r9;
  asm volatile("vmgexit"
               : "+a"(regs->rax), "+c"(regs->rcx), "+d"(regs->rdx), "+r"(r8), "+r"(r9)::"memory");
  regs->r8 = r8;
  regs->r9 = r9;
}
inline pvalidate_result pvalidate(u64 va, u32 page_size, bool validate) {
  pvalidate_result r;
  u64 rax = va;
  asm volatile("pvalidate" : "+a"(rax), "=@ccc"(r.unchanged) : "c"((u64)page_size), "d"((u64)validate) : "memory");
  r.status = (u32)rax;
  return r;
}
inline u32 rmpadjust(u64 va, u32 page_size, u64 attributes) {
  u64 rax = va;
  asm volatile("rmpadjust" : "+a"(rax) : "c"((u64)page_size), "d"(attributes) : "memory", "cc");
  return (u32)rax;
}
inline u64 xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (u64)hi << 32 | lo;
}
inline u64 tdcall(u64 leaf, tdx_regs *regs) {
  register u64 r8 asm("r8") = regs->r8;
  register u64 r9 asm("r9") = regs->r9;
  register u64 r10 asm("r10") = regs->r10;
  register u64 r11 asm("r11") = regs->r11;
  register u64 r12 asm("r12") = regs->r12;
  register u64 r13 asm("r13") = regs->r13;
  register u64 r14 asm("r14") = regs->r14;
  register u64 r15 asm("r15") = regs->r15;
  u64 rax = leaf;
  asm volatile("tdcall"
               : "+a"(rax), "+c"(regs->rcx), "+d"(regs->rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11), "+r"(r12),
                 "+r"(r13), "+r"(r14), "+r"(r15), "+b"(regs->rbx), "+D"(regs->rdi), "+S"(regs->rsi)::"memory");
  regs->r8 = r8;
  regs->r9 = r9;
  regs->r10 = r10;
  regs->r11 = r11;
  regs->r12 = r12;
  regs->r13 = r13;
  regs->r14 = r14;
  regs->r15 = r15;
  return rax;
}

#endif

}  // namespace boot::cpu
