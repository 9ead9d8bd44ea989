// Every privileged instruction the boot code executes, in one place.
//
// The boot build inlines the instruction; the host build calls the scriptable
// fake of host/cpu/fake_processor.h so tests decide what CPUID answers, what
// RDRAND yields, what a port reads and what a halt does.
#pragma once
#include "boot/types.h"

namespace boot::cpu {

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};

struct descriptor_pointer {
  u16 limit;
  u64 base;
} __attribute__((packed));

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
#define BOOT_CR_ACCESS(n)                                         \
  inline u64 read_cr##n() {                                       \
    u64 v;                                                        \
    asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory");       \
    return v;                                                     \
  }
BOOT_CR_ACCESS(0)
BOOT_CR_ACCESS(2)
BOOT_CR_ACCESS(3)
BOOT_CR_ACCESS(4)
#undef BOOT_CR_ACCESS
inline void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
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

#endif

}  // namespace boot::cpu
