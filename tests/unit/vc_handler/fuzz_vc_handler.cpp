// libFuzzer target over the #VC handlers on the simulated SEV platform:
// random instruction bytes at the saved RIP, random exit codes and
// registers, and hypervisor answers rewritten from the input. Every
// exception must end in an answer (the handler returns) or a termination
// request; a retried string instruction must make progress; nothing may
// crash, and the RMP must see no wrong order.
//
// Input: [flags][exit code][rax 8][rcx 8][rdx 8][rsi/rdi offset 2]
//        [instruction 15 (or a shape and 14)][answer script...]
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "boot/globals.h"
#include "cc/cc_builders.h"
#include "cc/ghcb_layout.h"
#include "cc/sev_platform.h"
#include "cc_globals.h"
#include "ccguest/ghcb_protocol.h"
#include "ccguest/sev_setup.h"
#include "ccguest/snp_cpuid.h"
#include "ccguest/vc_handler.h"
#include "cpu/fake_processor.h"
#include "decompressor/idt.h"
#include "ghcb_page_map.h"
#include "lib/cpu_features.h"

using namespace boot;
namespace cc = boot::host::cc;

namespace {

constexpr size_t HEADER = 2 + 3 * 8 + 2 + 15;
constexpr u64 MEMORY = 0x20000, RETRIES = 4;

struct reader {
  const u8 *p, *end;
  template <class T>
  T next(T otherwise = 0) {
    if (size_t(end - p) < sizeof(T)) return otherwise;
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
};

// The hypervisor's answer, rewritten as the script says: valid bits taken
// away or given, exit information replaced, register values replaced.
void rewrite_answer(reader &script, u8 *page) {
  u8 what = script.next<u8>();
  if (what & 1) page[cc::GHCB_VALID_BITMAP + cc::GHCB_RAX / 64] ^= script.next<u8>();
  if (what & 2) page[cc::GHCB_VALID_BITMAP + cc::GHCB_RCX / 64] ^= script.next<u8>();
  if (what & 4) {
    u64 info1 = script.next<u8>() % 4, info2 = script.next<u64>();
    std::memcpy(page + cc::GHCB_SW_EXITINFO1, &info1, 8);
    std::memcpy(page + cc::GHCB_SW_EXITINFO2, &info2, 8);
  }
  for (size_t off : {cc::GHCB_RAX, cc::GHCB_RBX, cc::GHCB_RCX, cc::GHCB_RDX})
    if (what & 8) {
      u64 v = script.next<u64>();
      std::memcpy(page + off, &v, 8);
    }
}

// The globals as at load, then as the set-up leaves them for an encrypted
// guest.
void guest_globals() {
  test::reset_cc_globals();
  encryption_mask = 1ull << 51;
  physical_address_mask &= ~encryption_mask;
  ghcb_protocol_version = 2;
  boot_ghcb = nullptr;
  cpu_capabilities = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < HEADER) return 0;
  reader in{data, data + HEADER};
  u8 flags = in.next<u8>(), selector = in.next<u8>();
  bool snp_guest = flags & 1, table = flags & 2, early = flags & 4;
  static const u64 exits[] = {cc::EXIT_RDTSC, cc::EXIT_CPUID, cc::EXIT_IOIO, cc::EXIT_RDTSCP};
  u64 exit_code = selector < 0xc0 ? exits[selector % 4] : selector - 0x80;

  host::reset_fake_processor();
  host::fake().trace_ports = false;
  host::fake().port_in = [](u16 port, u8) { return 0x5a5a0000u | port; };
  guest_globals();
  auto hv = std::make_unique<cc::sev_platform>(cc::sev_config{.es = true, .snp = snp_guest});
  sev_status_value = hv->sev_status() | (flags & 8 ? 1ull << 11 : 0);
  hv->set_cpuid(1, 0, {0x806f8, 0x01000800, 0, 1u << 9});
  hv->set_cpuid(0xd, 1, {0xf, 0x988, 0, 0});
  if (flags & 16) host::fake().cr4 |= 1u << 18;
  host::fake().xcrs[0] = 7;
  cpu_features_probe();
  if (flags & 32) cpu_capabilities.capability_words[16] |= 1u << 7;
  if (table) {
    static const std::vector<u8> copy = [] {
      auto t = cc::cpuid_table_bytes({{0, 0, 0, 0, 0xd, 0, 0, 0},
                                      {1, 0, 0, 0, 0xa00f11, 0x800, 0x7ef8320b, 0x178bfbff},
                                      {0xb, 0, 0, 0, 1, 2, 0x100, 0},
                                      {0xd, 0, 1, 0, 0x7, 0x240, 0x340, 0},
                                      {0xd, 2, 0, 0, 0x100, 0x240, 0, 0},
                                      {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0},
                                      {0x8000001e, 0, 0, 0, 3, 0x100, 0, 0}});
      t.resize(0x1000);
      return t;
    }();
    snp_cpuid_copy(reinterpret_cast<u64>(copy.data()));
  }

  // The identity map of the GHCB page, as the decompressor has it.
  static std::vector<u64> pool;
  test::map_ghcb_page(pool);

  reader script{data + HEADER, data + size};
  hv->faults.page_answer = [&](u8 *ghcb) { rewrite_answer(script, ghcb); };
  hv->faults.msr_answer = [&](u64, u64 answer) { return script.next<u8>() & 1 ? script.next<u64>(answer) : answer; };

  static std::vector<u8> memory(MEMORY);
  u8 code[32];
  std::memset(code, 0xcc, sizeof code);
  exception_frame frame{};
  frame.rax = in.next<u64>();
  frame.rcx = in.next<u64>();
  frame.rdx = in.next<u64>();
  s16 offset = in.next<s16>();
  // Flag 128: the instruction begins with one of the shapes the handler
  // emulates (picked by its first byte), the rest of its bytes random.
  static const std::vector<u8> shapes[] = {
      {0xec}, {0xed}, {0x66, 0xed}, {0xee}, {0xef}, {0x66, 0xef}, {0xe4}, {0xe5}, {0xe6}, {0xe7}, {0x67, 0xec},
      {0x6c}, {0x6e}, {0x66, 0x6f}, {0xf3, 0x6c}, {0xf3, 0x6d}, {0xf3, 0x66, 0x6d}, {0xf3, 0x6e}, {0xf2, 0x6f},
      {0x67, 0xf3, 0x6e}, {0x0f, 0xa2}, {0x0f, 0x31}, {0x0f, 0x01, 0xf9}, {0x0f, 0x01, 0xf8}};
  size_t at = 0;
  if (flags & 128) {
    const auto &shape = shapes[in.p[0] % std::size(shapes)];
    std::memcpy(code, shape.data(), shape.size());
    at = shape.size();
  }
  std::memcpy(code + at, in.p + (at ? 1 : 0), 15 - at);
  frame.rip = reinterpret_cast<u64>(code);
  frame.rflags = 2 | (flags & 64 ? 1u << 10 : 0);
  frame.rsi = frame.rdi = reinterpret_cast<u64>(memory.data()) + MEMORY / 2 + offset / 8;

  try {
    if (early) {
      vc_early_cpuid_handler(&frame, exit_code);
    } else {
      for (u64 tries = 0; tries < RETRIES; tries++) {
        u64 rcx = frame.rcx;
        vc_boot_handler(&frame, exit_code);
        if (frame.rip != reinterpret_cast<u64>(code)) break;
        // Left in place: a repeated string instruction with fewer to go.
        if (frame.rcx >= rcx) __builtin_trap();
      }
    }
    if (frame.rip - reinterpret_cast<u64>(code) > 15) __builtin_trap();
  } catch (const cc::guest_terminated &) {
  }
  if (!hv->rmp.violations.empty()) __builtin_trap();
  hv.reset();
  boot_ghcb = nullptr;
  return 0;
}
