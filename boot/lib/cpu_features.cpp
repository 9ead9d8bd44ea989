#include "lib/cpu_features.h"

#include "boot/globals.h"
#include "boot/processor.h"

namespace boot {

// An SEV-ES guest fills it before the image copies itself (see
// cc_guest_setup): it travels with the copy.
BOOT_PRE_COPY cpu_capability_record cpu_capabilities;

namespace {

constexpr u64 CR0_EM = 1u << 2;
constexpr u64 CR0_TS = 1u << 3;

// An x87 that answers FNINIT leaves a clear status word and its reset control
// word; with no coprocessor the stores do not happen and the presets remain.
bool coprocessor_present() {
  u64 cr0 = cpu::read_cr0();
  if (cr0 & (CR0_EM | CR0_TS)) cpu::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
  u16 status = 0xffff, control = 0xffff;
  cpu::fpu_init();
  cpu::fpu_store_status(&status);
  cpu::fpu_store_control(&control);
  return status == 0 && (control & 0x103f) == 0x003f;
}

void store_vendor(cpu_capability_record &c, const cpu::cpuid_result &r) {
  const u32 parts[3] = {r.ebx, r.edx, r.ecx};
  for (unsigned i = 0; i < 12; i++) c.vendor[i] = (char)(parts[i / 4] >> (8 * (i % 4)));
}

}  // namespace

void cpu_features_probe() { cpu_features_probe_into(cpu_capabilities); }

void cpu_features_probe_into(cpu_capability_record &c) {
  // Marked first: whatever runs while the probe is under way must not start it again.
  c.probed = 1;
  if (coprocessor_present()) c.capability_words[0] |= 1u << CPU_CAP_FPU;

  cpu::cpuid_result leaf0 = cpu::cpuid(0, 0);
  u32 max_leaf = leaf0.eax;
  store_vendor(c, leaf0);

  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    cpu::cpuid_result leaf1 = cpu::cpuid(1, 0);
    c.capability_words[0] = leaf1.edx;
    c.capability_words[4] = leaf1.ecx;
    c.family = (leaf1.eax >> 8) & 0xf;
    c.level = c.family;
    c.model = (leaf1.eax >> 4) & 0xf;
    if (c.family > 5) c.model += ((leaf1.eax >> 16) & 0xf) << 4;
  }
  if (max_leaf > 6) c.capability_words[16] = cpu::cpuid(7, 0).ecx;

  u32 max_extended = cpu::cpuid(0x80000000, 0).eax;
  if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
    cpu::cpuid_result ext = cpu::cpuid(0x80000001, 0);
    c.capability_words[6] = ext.ecx;
    c.capability_words[1] = ext.edx;
  }
}

bool cpu_has_feature(int number) {
  if (!cpu_capabilities.probed) cpu_features_probe();
  return (cpu_capabilities.capability_words[number / 32] >> (number % 32)) & 1;
}

void cpuid_read(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) {
  cpu::cpuid_result r = cpu::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

}  // namespace boot
