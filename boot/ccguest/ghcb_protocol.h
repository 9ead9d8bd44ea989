// The SEV-ES and SEV-SNP guest's side of the GHCB: short requests through the
// GHCB MSR, full exits through a shared GHCB page, page validation
// (PVALIDATE, or the SVSM's when the guest is not at VMPL0) and page-state
// changes between private and shared.
#pragma once
#include <stddef.h>

#include "boot/processor.h"
#include "boot/types.h"
#include "ccguest/cpuid_request.h"

namespace boot {

struct vc_context;

constexpr u32 MSR_GHCB = 0xc0010130;

// GHCB MSR request and answer codes (bits 11:0).
constexpr u64 GHCB_MSR_SEV_INFO_REQ = 0x002, GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr u64 GHCB_MSR_CPUID_REQ = 0x004, GHCB_MSR_CPUID_RESP = 0x005;
constexpr u64 GHCB_MSR_REGISTER_REQ = 0x012, GHCB_MSR_REGISTER_RESP = 0x013;
constexpr u64 GHCB_MSR_PSC_REQ = 0x014, GHCB_MSR_PSC_RESP = 0x015;
constexpr u64 GHCB_MSR_RUN_VMPL_REQ = 0x016, GHCB_MSR_RUN_VMPL_RESP = 0x017;
constexpr u64 GHCB_MSR_HV_FEATURES_REQ = 0x080, GHCB_MSR_HV_FEATURES_RESP = 0x081;
constexpr u64 GHCB_MSR_TERMINATE_REQ = 0x100;

// Hypervisor feature bits.
constexpr u64 GHCB_HV_FEATURE_SNP = 1ull << 0;
constexpr u64 GHCB_HV_FEATURE_MULTI_VMPL = 1ull << 5;

constexpr u32 PSC_PRIVATE = 1, PSC_SHARED = 2;

// The GHCB page, published layout; only the fields the guest uses are named.
struct ghcb {
  u8 reserved0[0x140];
  u64 xss;
  u8 reserved1[0x1f8 - 0x148];
  u64 rax;
  u8 reserved2[0x308 - 0x200];
  u64 rcx;
  u64 rdx;
  u64 rbx;
  u8 reserved3[0x390 - 0x320];
  u64 sw_exitcode;
  u64 sw_exitinfo1;
  u64 sw_exitinfo2;
  u64 sw_scratch;
  u8 reserved4[0x3e8 - 0x3b0];
  u64 xcr0;
  u64 valid_bitmap[2];  // bit n: the u64 at offset 8 * n holds a value
  u8 reserved5[0x800 - 0x400];
  u8 shared_buffer[0x7f0];
  u8 reserved6[0xffa - 0xff0];
  u16 protocol_version;
  u32 usage;
};
static_assert(sizeof(ghcb) == 0x1000);
static_assert(offsetof(ghcb, xss) == 0x140 && offsetof(ghcb, rax) == 0x1f8 && offsetof(ghcb, rcx) == 0x308 &&
              offsetof(ghcb, rbx) == 0x318 && offsetof(ghcb, sw_exitcode) == 0x390 &&
              offsetof(ghcb, sw_scratch) == 0x3a8 && offsetof(ghcb, xcr0) == 0x3e8 &&
              offsetof(ghcb, valid_bitmap) == 0x3f0 && offsetof(ghcb, shared_buffer) == 0x800 &&
              offsetof(ghcb, protocol_version) == 0xffa && offsetof(ghcb, usage) == 0xffc);

// A field of the page, given with its valid bit; and whether the other side
// marked one valid.
inline void ghcb_set(ghcb *g, u64 *field, u64 value) {
  *field = value;
  unsigned bit = static_cast<unsigned>(field - reinterpret_cast<u64 *>(g));
  g->valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}
inline bool ghcb_valid(const ghcb *g, const u64 *field) {
  unsigned bit = static_cast<unsigned>(field - reinterpret_cast<const u64 *>(g));
  return g->valid_bitmap[bit / 64] >> (bit % 64) & 1;
}

// Results of an exit through the page, as the #VC emulation uses them.
enum vc_result : int { VC_DONE = 0, VC_HV_FAILED = 2, VC_UNDECODABLE = 3, VC_EXCEPTION = 4, VC_RETRY = 5 };

// One call of the secure VM service module: its calling area, the registers
// passed and the registers returned.
struct svsm_call {
  u8 *caa;
  cpu::vmgexit_regs in;
  cpu::vmgexit_regs out;
};

struct psc_request {
  u32 operation;  // PSC_PRIVATE or PSC_SHARED
  u8 *caa;
  u64 caa_pa;
};

BOOT_ASM_VISIBLE u16 ghcb_protocol_version;

bool ghcb_protocol_negotiate();
u64 ghcb_msr_hv_features();
int ghcb_msr_cpuid_query(cpuid_request *request);
void cpuid_query_or_terminate(void *context, cpuid_request *request);
int svsm_call_msr(svsm_call *call);
int svsm_result_to_errno(const svsm_call *call);
void svsm_call_ghcb(svsm_call *call, u8 *pending);
void snp_pvalidate_4k(u64 va, u64 pa, bool validate, u8 *caa, u64 caa_pa);
void snp_psc_msr_page(u64 va, u64 pa, const psc_request *request);
void snp_make_page_shared(u64 page);
void snp_make_page_private(u64 page);
void snp_accept_range(u64 start, u64 end);
void ghcb_msr_register(ghcb *page);
int ghcb_nae_call(ghcb *page, vc_context *context, u64 exit_code, u64 info1, u64 info2);
int ghcb_check_exit_result(ghcb *page, vc_context *context);

}  // namespace boot
