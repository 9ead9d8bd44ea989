// The GHCB protocols, page validation and page-state changes.
//
// An MSR request writes the whole GHCB MSR, hands it over with VMGEXIT and
// reads the answer back from the MSR. Requests that may come while a GHCB
// page is registered (page-state change, run at VMPL) put the MSR's value
// back afterwards, so the page stays registered.
#include "ccguest/ghcb_protocol.h"

#include "boot/globals.h"
#include "ccguest/sev_setup.h"
#include "ccguest/sev_termination.h"
#include "ccguest/vc_handler.h"

namespace boot {

BOOT_PRE_COPY u16 ghcb_protocol_version;

namespace {

constexpr u64 ANSWER_CODE = 0xfff;
constexpr u16 GHCB_VERSION_MIN = 1, GHCB_VERSION_MAX = 2;
constexpr u64 FRAME_MASK = 0x000ffffffffff000ull;  // bits 51:12 of a page-state change

// SVSM result codes that ask the caller to try again.
constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000, SVSM_ERR_BUSY = 0x80000007;
// Core protocol 0, call 1: PVALIDATE, with its request from offset 8 of the
// calling area.
constexpr u64 SVSM_CORE_PVALIDATE = 1;
constexpr u64 SVSM_PVALIDATE_REQUEST = 8;
constexpr u64 SVSM_ENTRY_VALIDATE = 1ull << 2;

constexpr int EIO = 5, EAGAIN = 11, EINVAL = 22;

u64 msr_request(u64 request) {
  cpu::write_msr(MSR_GHCB, request);
  cpu::vmgexit();
  return cpu::read_msr(MSR_GHCB);
}

// One call handed over with its pending flag set in the calling area, by
// whichever protocol the caller chose; gives the flag as the SVSM left it,
// which then becomes `after`.
u8 svsm_exchange(svsm_call *call, u8 after) {
  cpu::vmgexit_regs regs = call->in;
  *reinterpret_cast<volatile u8 *>(call->caa) = 1;
  cpu::vmgexit(&regs);
  u8 pending = __atomic_exchange_n(call->caa, after, __ATOMIC_SEQ_CST);
  call->out = regs;
  return pending;
}

// An SVSM's PVALIDATE request, in the calling area from offset 8.
struct svsm_pvalidate_request {
  u16 entries;
  u16 next;
  u32 reserved;
  u64 entry[1];
};

}  // namespace

void cc_terminate_guest(u32 set, u32 code) {
  cpu::write_msr(MSR_GHCB, GHCB_MSR_TERMINATE_REQ | ((u64(set) << 12) & 0xf000) | ((u64(code) << 16) & 0xff0000));
  cpu::vmgexit();
  cpu::halt_forever();
}

bool ghcb_protocol_negotiate() {
  u64 answer = msr_request(GHCB_MSR_SEV_INFO_REQ);
  u16 highest = static_cast<u16>(answer >> 48), lowest = static_cast<u16>(answer >> 32);
  if ((answer & ANSWER_CODE) != GHCB_MSR_SEV_INFO_RESP || highest < GHCB_VERSION_MIN || lowest > GHCB_VERSION_MAX)
    return false;
  // The version spoken must be one the hypervisor named: an answer whose
  // highest version lies below its lowest names none.
  u16 version = highest < GHCB_VERSION_MAX ? highest : GHCB_VERSION_MAX;
  if (version < lowest) return false;
  ghcb_protocol_version = version;
  return true;
}

u64 ghcb_msr_hv_features() {
  if (ghcb_protocol_version < 2) return 0;
  u64 answer = msr_request(GHCB_MSR_HV_FEATURES_REQ);
  return (answer & ANSWER_CODE) == GHCB_MSR_HV_FEATURES_RESP ? answer >> 12 : 0;
}

int ghcb_msr_cpuid_query(cpuid_request *req) {
  if (cpuid_leaf_indexed(req->leaf) && req->subleaf) return -EINVAL;
  u32 *out[] = {&req->eax, &req->ebx, &req->ecx, &req->edx};
  for (u64 reg = 0; reg < 4; reg++) {
    u64 answer = msr_request(GHCB_MSR_CPUID_REQ | reg << 30 | u64(req->leaf) << 32);
    if ((answer & ANSWER_CODE) != GHCB_MSR_CPUID_RESP) return -EIO;
    *out[reg] = static_cast<u32>(answer >> 32);
  }
  return 0;
}

void cpuid_query_or_terminate(void *, cpuid_request *req) {
  if (ghcb_msr_cpuid_query(req)) sev_terminate<terminate_for::cpuid_hypervisor>();
}

int svsm_call_msr(svsm_call *call) {
  u64 saved = cpu::read_msr(MSR_GHCB);
  cpu::write_msr(MSR_GHCB, GHCB_MSR_RUN_VMPL_REQ);  // target VMPL 0 in bits 39:32
  u8 pending = svsm_exchange(call, 0);
  u64 answer = cpu::read_msr(MSR_GHCB);
  cpu::write_msr(MSR_GHCB, saved);
  if (pending || (answer & ANSWER_CODE) != GHCB_MSR_RUN_VMPL_RESP || answer >> 32) return -EINVAL;
  return svsm_result_to_errno(call);
}

int svsm_result_to_errno(const svsm_call *call) {
  if (call->out.rax == 0) return 0;
  if (call->out.rax == SVSM_ERR_INCOMPLETE || call->out.rax == SVSM_ERR_BUSY) return -EAGAIN;
  return -EINVAL;
}

void svsm_call_ghcb(svsm_call *call, u8 *pending) { *pending = svsm_exchange(call, *pending); }

void snp_pvalidate_4k(u64 va, u64 pa, bool validate, u8 *caa, u64 caa_pa) {
  if (snp_vmpl == 0) {
    cpu::pvalidate_result r = cpu::pvalidate(va, cpu::RMP_PAGE_4K, validate);
    if (r.status || r.unchanged) sev_terminate<terminate_for::page_validation>();
  } else {
    // Below VMPL0 the SVSM validates for us. Its calling area serves one
    // request at a time: no interrupt may start another.
    u64 flags = cpu::irq_save_disable();
    auto *request = reinterpret_cast<svsm_pvalidate_request *>(caa + SVSM_PVALIDATE_REQUEST);
    request->entries = 1;
    request->next = 0;
    request->entry[0] = (pa & ~0xfffull) | (validate ? SVSM_ENTRY_VALIDATE : 0);
    svsm_call call{caa, {SVSM_CORE_PVALIDATE, caa_pa + SVSM_PVALIDATE_REQUEST, 0, 0, 0}, {}};
    int r;
    while ((r = svsm_call_msr(&call)) == -EAGAIN) {
    }
    if (r) sev_terminate<terminate_for::page_validation>();
    cpu::irq_restore(flags);
  }
  // Where the processor does not refresh the cache lines of a newly
  // validated page itself, a read of its first and last byte does.
  if (validate && touch_validated_pages) {
    (void)*reinterpret_cast<volatile u8 *>(va);
    (void)*reinterpret_cast<volatile u8 *>(va + 0xfff);
  }
}

namespace {

void psc_msr(u64 pa, u32 operation) {
  u64 saved = cpu::read_msr(MSR_GHCB);
  u64 answer = msr_request(GHCB_MSR_PSC_REQ | (pa & FRAME_MASK) | u64(operation) << 52);
  if ((answer & ANSWER_CODE) != GHCB_MSR_PSC_RESP || answer >> 32) sev_terminate<terminate_for::page_state_change>();
  cpu::write_msr(MSR_GHCB, saved);
}

}  // namespace

// A page goes shared only after the guest gave up its validation, and a
// private page is validated only once the hypervisor made it private.
void snp_psc_msr_page(u64 va, u64 pa, const psc_request *req) {
  if (req->operation == PSC_SHARED) snp_pvalidate_4k(va, pa, false, req->caa, req->caa_pa);
  psc_msr(pa, req->operation);
  if (req->operation == PSC_PRIVATE) snp_pvalidate_4k(va, pa, true, req->caa, req->caa_pa);
}

namespace {

// An identity-mapped page, with the SVSM calling area the guest found.
void page_state_change(u64 page, u32 operation) {
  psc_request req{operation, reinterpret_cast<u8 *>(svsm_caa_pa), svsm_caa_pa};
  snp_psc_msr_page(page, page, &req);
}

}  // namespace

void snp_make_page_private(u64 page) {
  if (sev_status_value & SEV_STATUS_SNP) page_state_change(page, PSC_PRIVATE);
}

void snp_make_page_shared(u64 page) {
  if (sev_status_value & SEV_STATUS_SNP) page_state_change(page, PSC_SHARED);
}

// Only whole pages: rounding out would make private, and validate, memory
// next to the range that nobody asked for.
void snp_accept_range(u64 start, u64 end) {
  if ((start | end) & 0xfff) sev_terminate<terminate_for::page_validation>();
  for (u64 a = start; a < end; a += 0x1000) page_state_change(a, PSC_PRIVATE);
}

void ghcb_msr_register(ghcb *page) {
  u64 pa = reinterpret_cast<u64>(page) & ~0xfffull;
  u64 answer = msr_request(GHCB_MSR_REGISTER_REQ | pa);
  if ((answer & ANSWER_CODE) != GHCB_MSR_REGISTER_RESP || (answer & ~0xfffull) != pa)
    sev_terminate<terminate_for::ghcb_registration>();
}

int ghcb_nae_call(ghcb *page, vc_context *context, u64 exit_code, u64 info1, u64 info2) {
  page->usage = 0;
  page->protocol_version = ghcb_protocol_version;
  ghcb_set(page, &page->sw_exitcode, exit_code);
  ghcb_set(page, &page->sw_exitinfo1, info1);
  ghcb_set(page, &page->sw_exitinfo2, info2);
  cpu::write_msr(MSR_GHCB, reinterpret_cast<u64>(page));
  cpu::vmgexit();
  return ghcb_check_exit_result(page, context);
}

namespace {

// An exception event in the published event-injection format: valid, type 3
// (hardware exception), vector #UD or #GP, error code valid in bit 11.
constexpr u64 EVENT_VALID = 1ull << 31, EVENT_ERROR_CODE_VALID = 1ull << 11;
constexpr u64 EVENT_TYPE_EXCEPTION = 3;
constexpr u64 VECTOR_UD = 6, VECTOR_GP = 13;

}  // namespace

int ghcb_check_exit_result(ghcb *page, vc_context *context) {
  u32 result = static_cast<u32>(page->sw_exitinfo1);
  if (result == 0) return VC_DONE;
  u64 event = page->sw_exitinfo2, vector = event & 0xff;
  if (result == 1 && (event & EVENT_VALID) && (event >> 8 & 7) == EVENT_TYPE_EXCEPTION &&
      (vector == VECTOR_UD || vector == VECTOR_GP)) {
    context->exception_vector = vector;
    if (event & EVENT_ERROR_CODE_VALID) context->exception_error_code = event >> 32;
    return VC_EXCEPTION;
  }
  return VC_HV_FAILED;
}

}  // namespace boot
