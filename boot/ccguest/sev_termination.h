// Why an SEV guest asks its hypervisor to end it. Every termination request
// carries a reason set (4 bits) and a reason code (8 bits); set 0 is the
// general set of the published GHCB specification, set 1 this system's own.
// The table is used at compile time only, so its texts stay out of the image.
#pragma once
#include "boot/types.h"

namespace boot {

struct termination_reason {
  u8 set;
  u8 code;
  const char *cause;
  const char *raised_in;
};

enum class terminate_for : u8 {
  unhandled_vc,
  protocol_negotiation,
  snp_requirements,
  ghcb_registration,
  page_state_change,
  page_validation,
  no_multiple_vmpls,
  cpuid_table,
  cpuid_hypervisor,
  secrets_page,
  no_svsm,
  secrets_vmpl_zero,
  svsm_area_unaligned,
};

// Rows in the order of terminate_for.
inline constexpr termination_reason termination_table[] = {
    {0, 0,
     "a #VC that cannot be handled: an exit code that is not emulated, instruction bytes that do not belong to the "
     "exit code, an instruction that does not decode, a hypervisor answer that is refused or lacks a register, a "
     "CPUID answer that fails the sanity test, a boot GHCB page that cannot be set up; also any failure of the 32-bit "
     "#VC handler",
     "vc_early_cpuid_handler, vc_boot_handler, vc_handler32"},
    {0, 1, "GHCB protocol negotiation failed", "cc_guest_setup"},
    {0, 2,
     "SEV-SNP requirements not met: CC blob signature wrong, protocol version below 2, hypervisor feature query "
     "unanswered or without the SNP feature; unsupported SEV-SNP features that cannot be reported through a GHCB page",
     "cc_guest_setup, snp_report_unsupported_and_halt"},
    {1, 0, "GHCB page registration answered with another page", "ghcb_msr_register"},
    {1, 1, "page-state change refused", "snp_psc_msr_page, snp_accept_range"},
    {1, 2, "page validation or rescission failed", "snp_pvalidate_4k"},
    {1, 3, "guest not at VMPL0 while the hypervisor does not offer multiple VMPLs", "cc_guest_setup"},
    {1, 4, "CPUID table address 0, table size below 0x1000, or table count outside 1 to 64", "cc_guest_setup"},
    {1, 5, "a CPUID answer from the hypervisor that the table lookup asked for failed",
     "cpuid_query_or_terminate, ghcb_nae_cpuid"},
    {1, 6, "secrets page address 0 or size other than 0x1000", "cc_guest_setup"},
    {1, 7, "secrets page reports no SVSM (area size 0)", "cc_guest_setup"},
    {1, 8, "secrets page reports VMPL 0 for a guest that is not at VMPL0", "cc_guest_setup"},
    {1, 9, "SVSM calling area not 4 KiB aligned", "cc_guest_setup"},
};
static_assert(sizeof(termination_table) / sizeof(termination_table[0]) ==
              static_cast<unsigned>(terminate_for::svsm_area_unaligned) + 1);

// Writes the request to the GHCB MSR, hands it over and halts for good.
[[noreturn]] void cc_terminate_guest(u32 set, u32 code);

template <terminate_for Reason>
[[noreturn]] inline void sev_terminate() {
  constexpr termination_reason r = termination_table[static_cast<unsigned>(Reason)];
  cc_terminate_guest(r.set, r.code);
}

}  // namespace boot
