// A guest on the simulated SEV platform: fake physical memory for the block,
// the CC blob, the CPUID table, the secrets page and the SVSM calling area,
// and the confidential-guest globals as they are at load.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "boot/globals.h"
#include "boot_globals.h"
#include "cc/cc_builders.h"
#include "cc/sev_platform.h"
#include "cc_globals.h"
#include "ccguest/ghcb_protocol.h"
#include "ccguest/sev_setup.h"
#include "ccguest/sev_termination.h"
#include "ccguest/snp_cpuid.h"
#include "ccguest/vc_handler.h"
#include "cpu/fake_processor.h"
#include "fatal_stop.h"
#include "phys_arena.h"
#include "setup_data_list.h"

namespace boot::test {

namespace cc = host::cc;

// The reason a call ended the guest with, or nothing when it returned.
template <class Call>
std::optional<std::pair<u32, u32>> termination_of(Call &&call) {
  try {
    std::forward<Call>(call)();
  } catch (const cc::guest_terminated &t) {
    return std::pair{t.set, t.code};
  }
  return std::nullopt;
}

struct SevGuest : ::testing::Test {
  static constexpr u64 kArena = 0x52000000;
  phys_arena mem{kArena, 0x100000};
  boot_params *bp = nullptr;
  std::unique_ptr<cc::sev_platform> hv;

  void SetUp() override {
    host::reset_fake_processor();
    fresh_guest();
  }
  // The globals as at load, empty memory and a zeroed block: for each case
  // of a table.
  void fresh_guest() {
    reset_cc_globals();
    mem.reset();
    bp = reinterpret_cast<boot_params *>(mem.alloc(sizeof(boot_params), 4096));
    active_boot_params = bp;
  }
  void TearDown() override {
    if (hv) { EXPECT_TRUE(hv->rmp.violations.empty()) << hv->rmp.violations.front(); }
    hv.reset();
    active_boot_params = nullptr;
  }

  // A new machine: the fake processor as at power-on, then the platform.
  cc::sev_platform &platform(const cc::sev_config &config) {
    hv.reset();
    host::reset_fake_processor();
    hv = std::make_unique<cc::sev_platform>(config);
    return *hv;
  }
  static cc::sev_config snp(u32 vmpl = 0) {
    return {.es = true, .snp = true, .hv_features = vmpl ? 0x21u : 0x1u, .vmpl = vmpl};
  }

  u64 put(const std::vector<u8> &bytes, u64 align = 16) { return mem.put(bytes.data(), bytes.size(), align); }
  u64 page() { return mem.alloc(0x1000, 0x1000); }

  // A CPUID table that reports SEV-SNP, a blob naming it and a secrets page.
  std::vector<cc::cpuid_entry> sev_table() {
    return {{0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0}, {0x8000001f, 0, 0, 0, 0x1b, 51, 0, 0}};
  }
  u64 table(const std::vector<cc::cpuid_entry> &entries, std::optional<u32> count = {}) {
    auto bytes = cc::cpuid_table_bytes(entries, count);
    bytes.resize(0x1000);
    return put(bytes, 0x1000);
  }
  u64 blob(cc::cc_blob_fields fields) { return put(cc::cc_blob_bytes(fields)); }
  u64 standard_blob(std::optional<cc::secrets_fields> secrets = {}) {
    cc::cc_blob_fields f;
    f.cpuid_table_addr = table(sev_table());
    if (secrets) f.secrets_page_addr = put(cc::secrets_page_bytes(*secrets), 0x1000);
    return blob(f);
  }
  // A setup_data record of type 7 whose u32 payload names the blob. A len
  // below 4 declares only part of the address, which is written whole.
  void blob_in_setup_data(u64 address, u32 len = 4) {
    std::vector<u8> payload(len > 4 ? len : 4);
    std::memcpy(payload.data(), &address, 4);
    append_setup_data(bp, mem, SETUP_TYPE_CC_BLOB, payload, len);
  }
  // The firmware's configuration tables, as a 64-bit loader hands them over.
  void blob_in_efi_table(u64 address) {
    u64 at = mem.alloc(0x100, 16);
    auto systab = cc::efi_system_table64_bytes(at, {{cc::CC_BLOB_TABLE_GUID, address}});
    std::memcpy(reinterpret_cast<void *>(at), systab.data(), systab.size());
    cc::block_uses_efi64(*bp, at);
  }

  // CPUID as an SEV-ES guest's early #VC handler answers it: from the SNP
  // CPUID table once one is copied, else from the hypervisor through the
  // GHCB MSR protocol.
  void cpuid_through_vc() {
    host::fake().vc_exception = [](u64 exit_code, host::vc_frame &f) {
      ASSERT_EQ(exit_code, 0x72u);
      cpuid_request req{static_cast<u32>(f.rax), static_cast<u32>(f.rcx), 0, 0, 0, 0};
      int r = snp_cpuid_page_lookup(cpuid_query_or_terminate, nullptr, &req);
      if (r == SNP_CPUID_NO_TABLE) r = ghcb_msr_cpuid_query(&req);
      ASSERT_EQ(r, 0);
      f.rax = req.eax;
      f.rbx = req.ebx;
      f.rcx = req.ecx;
      f.rdx = req.edx;
      f.rip += 2;
    };
  }
};

}  // namespace boot::test
