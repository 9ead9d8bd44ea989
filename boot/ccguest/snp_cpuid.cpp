// CPUID answers from the SNP CPUID table.
#include "ccguest/snp_cpuid.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "lib/lib.h"
#include "lib/phys.h"

namespace boot {

// Written before the image copies itself (the early #VC handler reads them
// from then on), so in initialised data.
BOOT_PRE_COPY static snp_cpuid_page cpuid_copy;
BOOT_PRE_COPY u32 cpuid_std_max;
BOOT_PRE_COPY u32 cpuid_hyp_max;
BOOT_PRE_COPY u32 cpuid_ext_max;

namespace {

constexpr u32 LEAF_HYP_BASE = 0x40000000, LEAF_EXT_BASE = 0x80000000;
constexpr u32 LEAF_XSAVE = 0xd;
constexpr u64 CR4_OSXSAVE = 1ull << 18, CR4_PKE = 1ull << 22;
constexpr u32 XSAVE_LEGACY_AND_HEADER = 0x240;

bool in_valid_range(u32 leaf) {
  return leaf <= cpuid_std_max || (leaf >= LEAF_HYP_BASE && leaf <= cpuid_hyp_max) ||
         (leaf >= LEAF_EXT_BASE && leaf <= cpuid_ext_max);
}

const snp_cpuid_page_entry *find_entry(const cpuid_request *req) {
  for (u32 i = 0; i < cpuid_copy.count; i++) {
    const auto &e = cpuid_copy.entries[i];
    if (e.eax_in != req->leaf) continue;
    if (cpuid_leaf_indexed(req->leaf) && e.ecx_in != req->subleaf) continue;
    // Leaf 0xd subleaves 0 and 1 describe the XSAVE area; only the entry made
    // for the legacy states alone serves them, the sizes being recomputed.
    if (req->leaf == LEAF_XSAVE && req->subleaf <= 1 && ((e.xcr0_in & ~2ull) != 1 || e.xss_in != 0)) continue;
    return &e;
  }
  return nullptr;
}

cpuid_request ask_hypervisor(cpuid_callback callback, void *context, const cpuid_request *req, u32 subleaf) {
  cpuid_request hv = *req;
  hv.subleaf = subleaf;
  callback(context, &hv);
  return hv;
}

// The XSAVE area's size for the enabled features, from the table's
// component entries; false when the table cannot tell.
bool xsave_size(const cpuid_request *req, u32 *size_out) {
  bool compacted = req->subleaf == 1;
  u64 enabled = xcr0_enabled();
  if (compacted) {
    if (!(req->eax & (1u << 1 | 1u << 3))) return false;
    if (req->eax & 1u << 3) enabled |= cpu::read_msr(MSR_XSS);
  }
  // 64 bits: the table's sizes may add up past what a u32 holds.
  u64 size = XSAVE_LEGACY_AND_HEADER, found = 0;
  for (u32 i = 0; i < cpuid_copy.count; i++) {
    const auto &e = cpuid_copy.entries[i];
    u32 n = e.ecx_in;
    if (e.eax_in != LEAF_XSAVE || n < 2 || n > 63 || !(enabled >> n & 1) || found >> n & 1) continue;
    found |= 1ull << n;
    if (compacted) size += e.eax;
    else if (u64(e.ebx) + e.eax > size) size = u64(e.ebx) + e.eax;
  }
  if (found != (enabled & ~3ull) || size == 0 || size > 0xffffffffull) return false;
  *size_out = static_cast<u32>(size);
  return true;
}

}  // namespace

u64 xcr0_enabled() { return cpu::read_cr4() & CR4_OSXSAVE ? cpu::xgetbv(0) : 1; }

snp_cpuid_page *snp_cpuid_page_address() { return &cpuid_copy; }

void snp_cpuid_copy(u64 table) {
  memcpy(&cpuid_copy, phys_to_virt(table), sizeof cpuid_copy);
  for (u32 i = 0; i < cpuid_copy.count; i++) {
    const auto &e = cpuid_copy.entries[i];
    if (e.eax_in == 0) cpuid_std_max = e.eax;
    else if (e.eax_in == LEAF_HYP_BASE) cpuid_hyp_max = e.eax;
    else if (e.eax_in == LEAF_EXT_BASE) cpuid_ext_max = e.eax;
  }
}

int snp_cpuid_page_lookup(cpuid_callback callback, void *context, cpuid_request *req) {
  if (!cpuid_copy.count) return SNP_CPUID_NO_TABLE;
  if (const auto *e = find_entry(req)) {
    req->eax = e->eax;
    req->ebx = e->ebx;
    req->ecx = e->ecx;
    req->edx = e->edx;
  } else {
    req->eax = req->ebx = req->ecx = req->edx = 0;
    if (!in_valid_range(req->leaf)) return 0;
  }

  switch (req->leaf) {
    case 1: {
      // The initial APIC ID and the APIC-present bit are this processor's.
      cpuid_request hv = ask_hypervisor(callback, context, req, req->subleaf);
      req->ebx = (req->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);
      req->edx = (req->edx & ~(1u << 9)) | (hv.edx & 1u << 9);
      if (cpu::read_cr4() & CR4_OSXSAVE) req->ecx |= 1u << 27;
      break;
    }
    case 7:
      req->ecx = (req->ecx & ~(1u << 4)) | (cpu::read_cr4() & CR4_PKE ? 1u << 4 : 0);
      break;
    case 0xb:
      req->edx = ask_hypervisor(callback, context, req, 0).edx;  // the x2APIC ID
      break;
    case LEAF_XSAVE:
      if (req->subleaf <= 1 && !xsave_size(req, &req->ebx)) return SNP_CPUID_XSAVE_UNKNOWN;
      break;
    case 0x8000001e: {
      cpuid_request hv = ask_hypervisor(callback, context, req, req->subleaf);
      req->eax = hv.eax;  // the extended APIC ID
      req->ebx = (req->ebx & ~0xffu) | (hv.ebx & 0xff);
      req->ecx = (req->ecx & ~0xffu) | (hv.ecx & 0xff);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace boot
