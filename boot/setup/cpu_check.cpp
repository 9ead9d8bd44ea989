// Refusing a processor that cannot run the 64-bit kernel, after the repairs
// that bring back features some vendors' processors hide.
#include "boot/processor.h"
#include "lib/cpu_features.h"
#include "lib/lib.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

// The setup program's own record; here the level becomes 64 with long mode.
cpu_capability_record cpu;

constexpr u32 LONG_MODE_LEVEL = 64;
constexpr u32 LONG_MODE_BIT = 1u << 29;  // word 1
// Word 0: fpu, msr, pae, cx8, cmov, fxsr, sse, sse2; word 1: long mode.
constexpr u32 required_features[CPU_CAPABILITY_WORDS] = {0x07008161, LONG_MODE_BIT};
constexpr u32 SSE_BITS = (1u << 25) | (1u << 26);  // word 0
constexpr u32 CX8_BIT = 1u << 8;                   // word 0

constexpr u32 MSR_AMD_HWCR_SSE = 0xc0010015;  // bit 15 disables SSE
constexpr u32 MSR_VIA_FCR = 0x1107;           // bits 1 and 7 enable CX8
constexpr u32 MSR_TMX86_CPUID_MASK = 0x80860004;

struct feature_name {
  u8 word, bit;
  char name[6];
};
// Sorted by word and bit; the last record ends the list.
const feature_name feature_names[] = {
    {0, 0, "fpu"},  {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},  {0, 15, "cmov"},  {0, 24, "fxsr"},
    {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

const char *name_of(u32 word, u32 bit) {
  for (const feature_name *f = feature_names; f->name[0]; f++)
    if (f->word == word && f->bit == bit) return f->name;
  return nullptr;
}

bool vendor_is(const char *vendor, size_t n) { return !bytes_differ(cpu.vendor, vendor, n); }

void probe() {
  memset(cpu.capability_words, 0, sizeof cpu.capability_words);
  cpu.level = 4;
  // A processor without CPUID (the ID flag stays put) would fault on it:
  // it is one of the 386 and 486 generations and fails as such.
  if (cpuid_instruction_present()) cpu_features_probe_into(cpu);
  if (cpu.capability_words[1] & LONG_MODE_BIT) cpu.level = LONG_MODE_LEVEL;
}

// The words of missing features; true when any is missing.
bool missing_features(u32 *missing) {
  bool any = false;
  for (unsigned i = 0; i < CPU_CAPABILITY_WORDS; i++) {
    missing[i] = required_features[i] & ~cpu.capability_words[i];
    any |= missing[i] != 0;
  }
  return any;
}

bool only_word0_missing(const u32 *missing) {
  for (unsigned i = 1; i < CPU_CAPABILITY_WORDS; i++)
    if (missing[i]) return false;
  return missing[0] != 0;
}

// The one repair that applies when only word 0 falls short.
void vendor_repair(const u32 *missing) {
  if (!(missing[0] & ~SSE_BITS) && vendor_is("AuthenticAMD", 12)) {
    cpu::write_msr(MSR_AMD_HWCR_SSE, cpu::read_msr(MSR_AMD_HWCR_SSE) & ~(u64{1} << 15));
    probe();
  } else if (missing[0] == CX8_BIT && vendor_is("Cent", 4)) {
    if (!vendor_is("CentaurHauls", 12) || cpu.model < 6) return;
    cpu::write_msr(MSR_VIA_FCR, cpu::read_msr(MSR_VIA_FCR) | (1u << 1) | (1u << 7));
    cpu.capability_words[0] |= CX8_BIT;
  } else if (vendor_is("GenuineTMx86", 12)) {
    u64 saved = cpu::read_msr(MSR_TMX86_CPUID_MASK);
    cpu::write_msr(MSR_TMX86_CPUID_MASK, saved | 0xffffffff);
    cpu.capability_words[0] = cpu::cpuid(1, 0).edx;
    cpu::write_msr(MSR_TMX86_CPUID_MASK, saved);
  }
}

}  // namespace

u32 cpu_level() { return cpu.level; }

int cpu_requirements_check() {
  u32 missing[CPU_CAPABILITY_WORDS];
  probe();
  bool any = missing_features(missing);
  if (only_word0_missing(missing)) {
    vendor_repair(missing);
    any = missing_features(missing);
  }
  if (cpu.level >= LONG_MODE_LEVEL && !any) return 0;

  if (cpu.level < LONG_MODE_LEVEL) {
    setup_printf("This kernel requires an %s CPU, ", "x86-64");
    char detected[8];
    setup_sprintf(detected, sizeof detected, "i%d86", cpu.level == 15 ? 6 : static_cast<int>(cpu.level));
    setup_printf("but only detected an %s CPU.\n", detected);
  } else {
    setup_puts("This kernel requires the following features not present on the CPU:\n");
    for (u32 i = 0; i < CPU_CAPABILITY_WORDS; i++) {
      for (u32 j = 0; j < 32; j++) {
        if (!(missing[i] & (1u << j))) continue;
        if (const char *name = name_of(i, j))
          setup_printf("%s ", name);
        else
          setup_printf("%d:%d ", static_cast<int>(i), static_cast<int>(j));
      }
    }
    setup_putc('\n');
  }
  return -1;
}

}  // namespace boot::setup
