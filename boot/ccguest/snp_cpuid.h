// The SNP CPUID table: the copy of the firmware's validated table that
// answers CPUID in an SEV-SNP guest, combined with the hypervisor's answers
// for the few values that depend on the running processor or on the guest's
// own settings.
#pragma once
#include <stddef.h>

#include "boot/types.h"
#include "ccguest/cpuid_request.h"

namespace boot {

struct snp_cpuid_page_entry {
  u32 eax_in;  // the leaf
  u32 ecx_in;  // the subleaf
  u64 xcr0_in;
  u64 xss_in;
  u32 eax, ebx, ecx, edx;
  u64 reserved;
};
static_assert(sizeof(snp_cpuid_page_entry) == 48 && offsetof(snp_cpuid_page_entry, eax) == 0x18);

constexpr u32 SNP_CPUID_ENTRIES = 64;

struct snp_cpuid_page {
  u32 count;
  u32 reserved[3];
  snp_cpuid_page_entry entries[SNP_CPUID_ENTRIES];
};
static_assert(sizeof(snp_cpuid_page) == 0xc10);

BOOT_ASM_VISIBLE u32 cpuid_std_max, cpuid_hyp_max, cpuid_ext_max;

constexpr u32 MSR_XSS = 0xda0;

// The XSAVE features enabled in XCR0: the x87 state alone until CR4.OSXSAVE
// makes XCR0 readable.
u64 xcr0_enabled();

// Asks the hypervisor for the request's leaf and fills the four answer
// registers; does not return on failure.
using cpuid_callback = void (*)(void *context, cpuid_request *request);

// snp_cpuid_page_lookup's failures: no table was copied (the hypervisor
// answers instead), or the table cannot tell leaf 0xd's XSAVE area size.
constexpr int SNP_CPUID_NO_TABLE = -95, SNP_CPUID_XSAVE_UNKNOWN = -22;

// 0, SNP_CPUID_NO_TABLE or SNP_CPUID_XSAVE_UNKNOWN.
int snp_cpuid_page_lookup(cpuid_callback callback, void *context, cpuid_request *request);
snp_cpuid_page *snp_cpuid_page_address();

// Copies the firmware's table (its count already checked) and records the
// highest standard, hypervisor and extended leaves it lists.
void snp_cpuid_copy(u64 table);

}  // namespace boot
