// #VC handling and the boot GHCB page of SEV-ES and SEV-SNP guests.
#pragma once
#include "boot/types.h"
#include "ccguest/insn.h"

namespace boot {

struct exception_frame;
struct ghcb;
struct cpuid_request;

// What one #VC exception works with: the interrupted registers, the
// faulting instruction's bytes and their decoding, and the exception the
// hypervisor may report in its answer.
struct vc_context {
  exception_frame *frame;
  u8 insn_bytes[INSN_MAX_LENGTH];  // what the decoder's state points into
  insn_state insn;
  u64 exception_vector;
  u64 exception_error_code;
};

// GHCB exit codes the boot handler emulates.
constexpr u64 SVM_EXIT_RDTSC = 0x6e, SVM_EXIT_CPUID = 0x72, SVM_EXIT_IOIO = 0x7b, SVM_EXIT_RDTSCP = 0x87;

// The page that becomes the boot GHCB page, and the GHCB while it is one.
BOOT_ASM_VISIBLE alignas(4096) u8 boot_ghcb_page[4096];
BOOT_ASM_VISIBLE ghcb *boot_ghcb;

BOOT_ASM_VISIBLE void vc_early_cpuid_handler(exception_frame *frame, u64 exit_code);
BOOT_ASM_VISIBLE void vc_boot_handler(exception_frame *frame, u64 exit_code);
bool ghcb_page_setup();
void ghcb_page_teardown();
bool is_ghcb_page(u64 address);
bool es_require_rdrand();
void snp_report_unsupported_and_halt();

// 0, or VC_UNDECODABLE when the bytes at the saved RIP are no instruction.
int vc_fetch_and_decode(vc_context *context);
// The CPUID table's callback while a GHCB page exists; its context is a
// vc_cpuid_pair.
struct vc_cpuid_pair {
  ghcb *page;
  vc_context *context;
};
void ghcb_nae_cpuid(void *pair, cpuid_request *request);

}  // namespace boot
