// One CPUID question and its answer, as the SNP CPUID table, the GHCB
// protocols and the #VC handlers pass it around.
#pragma once
#include "boot/types.h"

namespace boot {

struct cpuid_request {
  u32 leaf, subleaf;
  u32 eax, ebx, ecx, edx;
};

// Leaves whose answer depends on the subleaf: bit (leaf) of the mask for the
// standard leaves 4 to 0x24, and 0x8000001d.
constexpr u64 CPUID_INDEXED_STD_LEAVES = 0x10e195a890ull;
constexpr bool cpuid_leaf_indexed(u32 leaf) {
  return (leaf >= 4 && leaf <= 0x24 && (CPUID_INDEXED_STD_LEAVES >> leaf & 1)) || leaf == 0x8000001d;
}

}  // namespace boot
