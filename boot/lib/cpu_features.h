// What the processor can do, asked once through CPUID and kept for the run.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr unsigned CPU_CAPABILITY_WORDS = 22;

// Capability numbers (word * 32 + bit) the boot code tests.
constexpr int CPU_CAP_FPU = 0;
constexpr int CPU_CAP_TSC = 4;
constexpr int CPU_CAP_RDRAND = 4 * 32 + 30;
constexpr int CPU_CAP_SHADOW_STACK = 16 * 32 + 7;

struct cpu_capability_record {
  char vendor[12];  // leaf 0 EBX, EDX, ECX: reads as the vendor's text
  u32 level;
  u32 family;
  u32 model;
  u32 capability_words[CPU_CAPABILITY_WORDS];
  u8 probed;
};
extern cpu_capability_record cpu_capabilities;

void cpu_features_probe();
// The same probe into another record: the 16-bit setup program keeps its own.
void cpu_features_probe_into(cpu_capability_record &record);
bool cpu_has_feature(int number);
void cpuid_read(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);

}  // namespace boot
