// In an SEV-ES or SEV-SNP guest the processor hands CPUID, port I/O and
// timestamp reads to the guest as #VC exceptions instead of exiting to the
// hypervisor; the decompressor emulates them by asking the hypervisor
// itself. Before a GHCB page exists only CPUID can be answered (from the SNP
// CPUID table or one register at a time through the GHCB MSR); afterwards
// every request goes through the boot GHCB page, after checking that the
// bytes at the saved RIP are the instruction the exit code names.
#include "ccguest/vc_handler.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "ccguest/ghcb_protocol.h"
#include "ccguest/insn_attr.h"
#include "ccguest/sev_setup.h"
#include "ccguest/sev_termination.h"
#include "ccguest/snp_cpuid.h"
#include "decompressor/ident_map.h"
#include "decompressor/idt.h"
#include "lib/console.h"
#include "lib/cpu_features.h"
#include "lib/lib.h"

namespace boot {

alignas(4096) u8 boot_ghcb_page[4096];
ghcb *boot_ghcb;

namespace {

constexpr u64 EXIT_EXCEPTION_FIRST = 0x40, EXIT_EXCEPTION_LAST = 0x5f;
constexpr u64 GHCB_EXIT_TERMINATE = 0x8000fffe;
constexpr u64 TERMINATE_UNSUPPORTED = 0 | 2 << 4;  // reason set 0, code 2
constexpr u64 SEV_STATUS_SECURE_TSC = 1ull << 11;  // the TSC is the guest's own: RDTSC must not exit
constexpr u64 RFLAGS_DF = 1ull << 10;

// The opcode bytes as the decoder's value reads them.
constexpr u32 OPCODE_CPUID = 0xa20f, OPCODE_RDTSC = 0x310f, OPCODE_0F01 = 0x010f;
constexpr u8 MODRM_RDTSCP = 0xf9;

// IOIO exit information 1, in the published SVM layout.
constexpr u64 IOIO_IN = 1 << 0, IOIO_STRING = 1 << 2, IOIO_REP = 1 << 3;
constexpr u64 IOIO_DATA8 = 1 << 4, IOIO_DATA16 = 1 << 5, IOIO_DATA32 = 1 << 6;
constexpr u64 IOIO_ADDR16 = 1 << 7, IOIO_ADDR32 = 1 << 8, IOIO_ADDR64 = 1 << 9;
constexpr u64 IOIO_SEGMENT_DS = 3 << 10;
constexpr unsigned IOIO_PORT_SHIFT = 16;

constexpr u64 SHARED_BUFFER_SIZE = sizeof(ghcb::shared_buffer);

[[noreturn]] void vc_unhandled() { sev_terminate<terminate_for::unhandled_vc>(); }

void ghcb_invalidate(ghcb *g) {
  g->sw_exitcode = 0;
  g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
}

// Whether the hypervisor gave all four CPUID registers.
bool cpuid_answered(const ghcb *g) {
  return ghcb_valid(g, &g->rax) && ghcb_valid(g, &g->rbx) && ghcb_valid(g, &g->rcx) && ghcb_valid(g, &g->rdx);
}

// One string element, moved with one access of its own size (the memory may
// be a device's).
void move_element(u64 to, u64 from, u64 size) {
  struct __attribute__((packed, may_alias)) u16_at {
    u16 v;
  };
  struct __attribute__((packed, may_alias)) u32_at {
    u32 v;
  };
  if (size == 1) *reinterpret_cast<volatile u8 *>(to) = *reinterpret_cast<const volatile u8 *>(from);
  else if (size == 2) reinterpret_cast<volatile u16_at *>(to)->v = reinterpret_cast<const volatile u16_at *>(from)->v;
  else reinterpret_cast<volatile u32_at *>(to)->v = reinterpret_cast<const volatile u32_at *>(from)->v;
}

int emulate_timestamp(ghcb *g, vc_context *ctx, u64 exit_code) {
  const insn_state &s = ctx->insn;
  bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
  u32 opcode = static_cast<u32>(s.opcode.value);
  bool matches = rdtscp ? opcode == OPCODE_0F01 && s.modrm.bytes[0] == MODRM_RDTSCP : opcode == OPCODE_RDTSC;
  if (!matches || sev_status_value & SEV_STATUS_SECURE_TSC) vc_unhandled();

  int r = ghcb_nae_call(g, ctx, exit_code, 0, 0);
  if (r) return r;
  if (!ghcb_valid(g, &g->rax) || !ghcb_valid(g, &g->rdx) || (rdtscp && !ghcb_valid(g, &g->rcx))) return VC_HV_FAILED;
  // The processor writes EDX:EAX (and ECX) and clears the upper halves;
  // whatever the hypervisor left there must not reach the guest.
  exception_frame *f = ctx->frame;
  f->rax = static_cast<u32>(g->rax);
  f->rdx = static_cast<u32>(g->rdx);
  if (rdtscp) f->rcx = static_cast<u32>(g->rcx);
  return VC_DONE;
}

// One CPUID exit through the page, with RAX and RCX as the guest's
// registers hold them; the four answers into req.
int cpuid_exit(ghcb *g, vc_context *ctx, u64 rax, u64 rcx, cpuid_request *req) {
  // A fresh request: no valid bit of an earlier answer may pass for this one's.
  ghcb_invalidate(g);
  ghcb_set(g, &g->rax, rax);
  ghcb_set(g, &g->rcx, rcx);
  ghcb_set(g, &g->xcr0, xcr0_enabled());
  // The supervisor states' size depends on XSS. The capability record was
  // filled before any #VC reached this handler, so asking it runs no CPUID.
  if (req->leaf == 0xd && req->subleaf == 1 && cpu_has_feature(CPU_CAP_SHADOW_STACK))
    ghcb_set(g, &g->xss, cpu::read_msr(MSR_XSS));
  int r = ghcb_nae_call(g, ctx, SVM_EXIT_CPUID, 0, 0);
  if (r) return r;
  if (!cpuid_answered(g)) return VC_HV_FAILED;
  // CPUID's results are 32-bit, zero-extended, as the processor gives them.
  req->eax = static_cast<u32>(g->rax);
  req->ebx = static_cast<u32>(g->rbx);
  req->ecx = static_cast<u32>(g->rcx);
  req->edx = static_cast<u32>(g->rdx);
  return VC_DONE;
}

int emulate_cpuid(ghcb *g, vc_context *ctx) {
  if (static_cast<u32>(ctx->insn.opcode.value) != OPCODE_CPUID) vc_unhandled();
  exception_frame *f = ctx->frame;
  cpuid_request req{};
  req.leaf = static_cast<u32>(f->rax);
  req.subleaf = static_cast<u32>(f->rcx);
  vc_cpuid_pair pair{g, ctx};
  int r = snp_cpuid_page_lookup(ghcb_nae_cpuid, &pair, &req);
  if (r == SNP_CPUID_NO_TABLE) {
    r = cpuid_exit(g, ctx, f->rax, f->rcx, &req);
    if (r) return r;
  } else if (r) {
    return VC_HV_FAILED;
  }
  f->rax = req.eax;
  f->rbx = req.ebx;
  f->rcx = req.ecx;
  f->rdx = req.edx;
  return VC_DONE;
}

int emulate_ioio(ghcb *g, vc_context *ctx) {
  insn_state *s = &ctx->insn;
  exception_frame *f = ctx->frame;
  u8 op = s->opcode.bytes[0];
  // e4-e7 take the port from the immediate, ec-ef and the string forms
  // from DX; bit 1 clear is IN (INS), set is OUT (OUTS); bit 0 clear is a
  // byte, set the operand size.
  bool immediate_port = op >= 0xe4 && op <= 0xe7;
  bool string = op >= 0x6c && op <= 0x6f;
  if (!immediate_port && !string && !(op >= 0xec && op <= 0xef)) vc_unhandled();
  bool in = !(op & 2);
  u64 size = op & 1 ? (s->operand_size == 2 ? 2 : 4) : 1;
  bool rep = insn_rep_prefix_present(s);
  u16 port = immediate_port ? static_cast<u8>(s->immediate1.value) : static_cast<u16>(f->rdx);

  u64 info = u64(port) << IOIO_PORT_SHIFT;
  info |= size == 1 ? IOIO_DATA8 : size == 2 ? IOIO_DATA16 : IOIO_DATA32;
  if (s->address_size == 2) info |= IOIO_ADDR16;
  else if (s->address_size == 4) info |= IOIO_ADDR32;
  else if (s->address_size == 8) info |= IOIO_ADDR64;
  if (in) info |= IOIO_IN;
  if (rep) info |= IOIO_REP;
  if (string) info |= IOIO_STRING;
  if (string && !in) info |= IOIO_SEGMENT_DS;

  if (!string) {
    u64 mask = size == 4 ? 0xffffffffull : (1ull << 8 * size) - 1;
    ghcb_set(g, &g->rax, in ? 0 : f->rax & mask);
    int r = ghcb_nae_call(g, ctx, SVM_EXIT_IOIO, info, 0);
    if (r) return r;
    if (in) {
      if (!ghcb_valid(g, &g->rax)) return VC_HV_FAILED;
      // As the processor does: an 8- or 16-bit IN replaces the low bits
      // alone, a 32-bit one clears the upper half.
      f->rax = size == 4 ? static_cast<u32>(g->rax) : (f->rax & ~mask) | (g->rax & mask);
    }
    return VC_DONE;
  }

  // The whole RCX counts: its low half alone can be 0 while RCX is not, and
  // the instruction would then be retried for ever.
  u64 most = SHARED_BUFFER_SIZE / size;
  u64 count = rep ? (f->rcx < most ? f->rcx : most) : 1;
  u64 step = f->rflags & RFLAGS_DF ? 0 - size : size;
  u64 buffer = reinterpret_cast<u64>(g->shared_buffer);
  if (!in)
    for (u64 i = 0; i < count; i++) move_element(buffer + i * size, f->rsi + i * step, size);
  ghcb_set(g, &g->sw_scratch, buffer);
  int r = ghcb_nae_call(g, ctx, SVM_EXIT_IOIO, info, count);
  if (r) return r;
  if (in) {
    for (u64 i = 0; i < count; i++) move_element(f->rdi + i * step, buffer + i * size, size);
    f->rdi += count * step;
  } else {
    f->rsi += count * step;
  }
  if (!rep) return VC_DONE;
  f->rcx -= count;
  return f->rcx ? VC_RETRY : VC_DONE;
}

}  // namespace

void vc_early_cpuid_handler(exception_frame *frame, u64 exit_code) {
  const auto *ip = reinterpret_cast<const u8 *>(frame->rip);
  if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2) vc_unhandled();
  cpuid_request req{};
  req.leaf = static_cast<u32>(frame->rax);
  req.subleaf = static_cast<u32>(frame->rcx);
  int r = snp_cpuid_page_lookup(cpuid_query_or_terminate, nullptr, &req);
  if (r == SNP_CPUID_NO_TABLE) r = ghcb_msr_cpuid_query(&req);
  if (r) vc_unhandled();
  frame->rax = req.eax;
  frame->rbx = req.ebx;
  frame->rcx = req.ecx;
  frame->rdx = req.edx;
  // A guest that takes a #VC is an SEV-ES guest: an answer that denies SEV
  // is one the guest cannot have been given honestly.
  if (req.leaf == 0x80000000 && req.eax <= 0x8000001e) vc_unhandled();
  if (req.leaf == 0x8000001f && !(req.eax & 2)) vc_unhandled();
  frame->rip += 2;
}

int vc_fetch_and_decode(vc_context *ctx) {
  memcpy(ctx->insn_bytes, reinterpret_cast<const void *>(ctx->frame->rip), INSN_MAX_LENGTH);
  insn_state *s = &ctx->insn;
  insn_begin(s, ctx->insn_bytes, INSN_MAX_LENGTH, 1);
  if (insn_measure_length(s) < 0) return VC_UNDECODABLE;
  bool whole = s->opcode.decoded && s->modrm.decoded && s->sib.decoded && s->displacement.decoded &&
               s->immediate1.decoded;
  return whole ? 0 : VC_UNDECODABLE;
}

void vc_boot_handler(exception_frame *frame, u64 exit_code) {
  if (!boot_ghcb && !ghcb_page_setup()) vc_unhandled();
  ghcb *g = boot_ghcb;
  ghcb_invalidate(g);
  vc_context ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.frame = frame;
  if (exit_code >= EXIT_EXCEPTION_FIRST && exit_code <= EXIT_EXCEPTION_LAST) vc_unhandled();
  if (vc_fetch_and_decode(&ctx)) vc_unhandled();

  int r;
  switch (exit_code) {
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP: r = emulate_timestamp(g, &ctx, exit_code); break;
    case SVM_EXIT_CPUID: r = emulate_cpuid(g, &ctx); break;
    case SVM_EXIT_IOIO: r = emulate_ioio(g, &ctx); break;
    default: vc_unhandled();
  }
  if (r == VC_DONE) frame->rip += ctx.insn.length;
  else if (r != VC_RETRY) vc_unhandled();
}

void ghcb_nae_cpuid(void *context, cpuid_request *request) {
  auto *pair = static_cast<vc_cpuid_pair *>(context);
  if (cpuid_exit(pair->page, pair->context, request->leaf, request->subleaf, request))
    sev_terminate<terminate_for::cpuid_hypervisor>();
}

bool ghcb_page_setup() {
  u64 page = reinterpret_cast<u64>(boot_ghcb_page);
  if (page_enc_clear(page)) return false;
  memset(boot_ghcb_page, 0, sizeof boot_ghcb_page);
  boot_ghcb = reinterpret_cast<ghcb *>(boot_ghcb_page);
  insn_tables_bind();
  if (sev_status_value & SEV_STATUS_SNP) ghcb_msr_register(boot_ghcb);
  return true;
}

void ghcb_page_teardown() {
  if (!boot_ghcb) return;
  es_require_rdrand();
  boot_ghcb = nullptr;
  u64 page = reinterpret_cast<u64>(boot_ghcb_page);
  if (page_enc_set(page)) boot_fatal("Can't map GHCB page encrypted");
  if (page_present_clear(page)) boot_fatal("Can't unmap GHCB page");
}

bool is_ghcb_page(u64 address) { return (address & ~0xfffull) == reinterpret_cast<u64>(boot_ghcb_page); }

bool es_require_rdrand() {
  if (!cpu_has_feature(CPU_CAP_RDRAND))
    boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}

void snp_report_unsupported_and_halt() {
  u64 unsupported = snp_unsupported_status_bits(sev_status_value);
  if (!(sev_status_value & SEV_STATUS_SNP) || !unsupported) return;
  if (ghcb_protocol_version < 2) sev_terminate<terminate_for::snp_requirements>();
  if (!boot_ghcb && !ghcb_page_setup()) sev_terminate<terminate_for::snp_requirements>();
  ghcb *g = boot_ghcb;
  ghcb_invalidate(g);
  // As every exit through the page: with the usage and protocol version a
  // hypervisor checks, which a page set up just for this would lack.
  vc_context unused;
  memset(&unused, 0, sizeof unused);
  ghcb_nae_call(g, &unused, GHCB_EXIT_TERMINATE, TERMINATE_UNSUPPORTED, unsupported);
  cpu::halt_forever();
}

}  // namespace boot
