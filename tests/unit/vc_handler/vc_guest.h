// An SEV-ES or SEV-SNP guest whose #VC handler runs on the simulated
// platform: the decompressor's identity map of the boot GHCB page, the
// globals as the set-up leaves them, and exception frames whose RIP points
// at real instruction bytes.
#pragma once
#include <array>
#include <cstring>
#include <vector>

#include "decompressor/idt.h"
#include "ghcb_page_map.h"
#include "lib/cpu_features.h"
#include "sev_guest.h"

namespace boot::test {


struct VcGuest : SevGuest {
  std::vector<u64> pool;
  std::array<u8, 32> code{};  // the interrupted instruction, padded as code is
  exception_frame frame{};

  void SetUp() override {
    SevGuest::SetUp();
    boot_ghcb = nullptr;
    cpu_capabilities = {};
  }
  void TearDown() override {
    boot_ghcb = nullptr;
    host::fake().vc_exception = nullptr;
    SevGuest::TearDown();
  }

  // A guest as cc_guest_setup leaves it, the GHCB page mapped encrypted.
  cc::sev_platform &guest(const cc::sev_config &config = {.es = true}) {
    fresh_guest();
    auto &p = platform(config);
    sev_status_value = p.sev_status();
    ghcb_protocol_version = 2;
    encryption_mask = 1ull << config.cbit;
    physical_address_mask &= ~encryption_mask;
    map_ghcb_page(pool);
    boot_ghcb = nullptr;
    cpu_capabilities = {};
    cpu_features_probe();
    return p;
  }

  // The page-table entry that maps the GHCB page (4 KiB once split).
  u64 ghcb_pte() const {
    u64 va = reinterpret_cast<u64>(boot_ghcb_page), *t = reinterpret_cast<u64 *>(top_level_table);
    for (int shift = 39;; shift -= 9) {
      u64 e = t[(va >> shift) & 511];
      if (shift == 12 || (shift == 21 && e & 0x80)) return e;
      t = reinterpret_cast<u64 *>(e & physical_address_mask & ~0xfffull);
    }
  }

  // A frame interrupted at these instruction bytes.
  exception_frame &at(const std::vector<u8> &bytes) {
    code.fill(0xcc);
    std::copy(bytes.begin(), bytes.end(), code.begin());
    frame.rip = reinterpret_cast<u64>(code.data());
    return frame;
  }
  u64 advanced() const { return frame.rip - reinterpret_cast<u64>(code.data()); }

  // The SW_EXITINFO1 of every exit through the GHCB page, in order.
  std::vector<u64> page_exits() const {
    std::vector<u64> out;
    for (const auto &e : hv->log)
      if (e.kind == cc::cc_event::page_exit) out.push_back(e.detail);
    return out;
  }

  // The fake processor's CPUID, RDTSC and port I/O raise #VC and reach this
  // handler, as gate 29 would deliver them.
  static void deliver_vc_to(void (*handler)(exception_frame *, u64)) {
    host::fake().vc_exception = [handler](u64 exit_code, host::vc_frame &v) {
      exception_frame f{};
      f.rax = v.rax, f.rbx = v.rbx, f.rcx = v.rcx, f.rdx = v.rdx, f.rsi = v.rsi, f.rdi = v.rdi;
      f.rip = v.rip, f.rflags = v.rflags, f.error_code = exit_code;
      handler(&f, exit_code);
      v.rax = f.rax, v.rbx = f.rbx, v.rcx = f.rcx, v.rdx = f.rdx, v.rsi = f.rsi, v.rdi = f.rdi;
      v.rip = f.rip, v.rflags = f.rflags;
    };
  }
};

}  // namespace boot::test
