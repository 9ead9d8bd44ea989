// A simulated SEV, SEV-ES or SEV-SNP machine with its hypervisor, for host
// tests of the confidential-guest code. Constructed, it takes over the fake
// processor's confidential-computing hooks: VMGEXIT reaches the hypervisor
// below (GHCB MSR protocol and GHCB page protocol), PVALIDATE and RMPADJUST
// reach the RMP model, and the processor reports SEV through CPUID and
// SEV_STATUS as configured. Every answer can be rewritten by a test.
// host/cc/README.md shows how tests script it.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "boot/processor.h"
#include "cc/rmp.h"
#include "cc/svsm.h"
#include "cpu/fake_processor.h"

namespace boot::host::cc {

struct sev_config {
  bool sev = true;                  // SEV active (else only capable)
  bool es = false;                  // SEV-ES active
  bool snp = false;                 // SEV-SNP active
  u32 cbit = 51;                    // the encryption bit's position
  u64 more_status_bits = 0;         // further SEV_STATUS bits (11, unsupported ones)
  u16 min_version = 1, max_version = 2;  // GHCB protocol versions the hypervisor speaks
  u64 hv_features = 1;              // bit 0 SEV-SNP, bit 5 multiple VMPLs
  u32 vmpl = 0;                     // the guest's privilege level
  bool touch_after_validate = true; // CPUID 0x8000001f EBX bit 31 clear
};

// The guest asked to be ended: thrown at the request, which ends the test
// case as the hypervisor ends the guest.
struct guest_terminated {
  u32 set, code;
  u64 detail;  // the page protocol's SW_EXITINFO2 (the unsupported bits)
};

struct cc_event {
  enum kind_t : u8 { msr_request, page_exit, psc, pvalidate, rmpadjust, svsm_call } kind;
  u64 value;   // the MSR request, the exit code, the page, the VA
  u64 detail;  // PSC operation, PVALIDATE validate flag, RMPADJUST attributes
};

class sev_platform {
 public:
  explicit sev_platform(const sev_config &config = {});
  ~sev_platform();
  sev_platform(const sev_platform &) = delete;
  sev_platform &operator=(const sev_platform &) = delete;

  sev_config config;
  rmp_model rmp;
  svsm_model svsm;

  // The hypervisor's CPUID answers are the fake processor's CPUID model.
  void set_cpuid(u32 leaf, u32 subleaf, cpu::cpuid_result r) { fake().set_cpuid(leaf, subleaf, r); }
  u64 sev_status() const;
  // An SVSM at VMPL0 with its calling area at caa (the guest reads the
  // address from the secrets page or the calling-area MSR).
  void use_svsm(u64 caa);
  u64 tsc_aux = 0;  // RDTSCP's RCX

  // Private memory read through a mapping without the encryption bit gives
  // ciphertext: while paging is on and the tables in CR3 map a watched
  // address without the bit (or with it, when SEV is off), its 8 bytes read
  // scrambled, and they read right again once the mapping agrees.
  void watch_encryption(u64 address);

  // Fault injection: each sees the platform's own answer and may change it.
  struct {
    std::function<u64(u64 request, u64 answer)> msr_answer;
    std::function<void(u8 *ghcb)> page_answer;  // after the page protocol wrote its answer
    std::function<cpu::pvalidate_result(u64 va, cpu::pvalidate_result)> pvalidate;
    std::function<u32(u64 va, u32 status)> rmpadjust;
    bool ignore_termination = false;  // the hypervisor lets the guest run on
  } faults;

  // What the guest did, in order.
  std::vector<cc_event> log;
  std::vector<u64> msr_requests() const;  // the MSR protocol requests alone
  std::optional<u64> registered_ghcb;      // the page the guest registered
  std::optional<guest_terminated> termination;

 private:
  void vmgexit(cpu::vmgexit_regs &regs);
  u64 msr_protocol(u64 request, cpu::vmgexit_regs &regs);
  void page_protocol(u64 page);
  bool page_exit(u8 *ghcb, u64 exit_code);
  void terminate(u32 set, u32 code, u64 detail);
  void paging_changed();

  struct watched {
    u64 address;
    bool scrambled;
  };
  std::vector<watched> watched_;
};

}  // namespace boot::host::cc
