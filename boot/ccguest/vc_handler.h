// #VC handling and the boot GHCB page of SEV-ES and SEV-SNP guests.
#pragma once
#include "boot/types.h"
#include "ccguest/insn.h"

namespace boot {

struct exception_frame;

// What one #VC exception works with; the GHCB exit records an exception the
// hypervisor reports in it.
struct vc_context {
  exception_frame *frame;
  insn_state insn;
  u64 exception_vector;
  u64 exception_error_code;
};

// The page that becomes the boot GHCB page.
BOOT_ASM_VISIBLE alignas(4096) u8 boot_ghcb_page[4096];

BOOT_ASM_VISIBLE void vc_early_cpuid_handler(exception_frame *frame, u64 exit_code);
BOOT_ASM_VISIBLE void vc_boot_handler(exception_frame *frame, u64 exit_code);
bool is_ghcb_page(u64 address);
void ghcb_page_teardown();
void snp_report_unsupported_and_halt();

}  // namespace boot
