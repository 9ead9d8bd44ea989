// #VC handling and the boot GHCB page of SEV-ES and SEV-SNP guests.
#pragma once
#include "boot/types.h"

namespace boot {

struct exception_frame;

BOOT_ASM_VISIBLE void vc_early_cpuid_handler(exception_frame *frame, u64 exit_code);
BOOT_ASM_VISIBLE void vc_boot_handler(exception_frame *frame, u64 exit_code);
bool is_ghcb_page(u64 address);
void ghcb_page_teardown();
void snp_report_unsupported_and_halt();

}  // namespace boot
