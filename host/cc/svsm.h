// A secure VM service module at VMPL0, serving a guest that runs at a lower
// privilege level through its calling area: byte 0 is the call-pending flag,
// the registers carry the call (RAX = protocol << 32 | call), and the core
// protocol's PVALIDATE call (0, 1) validates or rescinds the pages listed in
// the request that RCX points at. Answers can be scripted ahead of the real
// work (busy, incomplete, any error), and the module can be kept from
// running at all.
#pragma once
#include <deque>
#include <vector>

#include "boot/processor.h"
#include "cc/rmp.h"

namespace boot::host::cc {

// Result codes of the published SVSM protocol.
constexpr u64 SVSM_OK = 0;
constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_ERR_UNSUPPORTED_PROTOCOL = 0x80000001;
constexpr u64 SVSM_ERR_UNSUPPORTED_CALL = 0x80000002;
constexpr u64 SVSM_ERR_INVALID_ADDRESS = 0x80000003;
constexpr u64 SVSM_ERR_INVALID_PARAMETER = 0x80000005;
constexpr u64 SVSM_ERR_BUSY = 0x80000007;
constexpr u64 SVSM_ERR_PVALIDATE_BASE = 0x80001000;      // + the PVALIDATE status
constexpr u64 SVSM_ERR_PVALIDATE_UNCHANGED = 0x80001010;

struct svsm_model {
  u64 caa = 0;                     // the calling area's address
  bool runs = true;                // false: the hypervisor never runs it
  std::deque<u64> scripted_rax;    // answered first, one per call, without doing the work
  unsigned calls = 0;
  struct pvalidate_entry {
    u64 page;
    bool validate;
  };
  std::vector<pvalidate_entry> validated;  // every page it (in)validated, in order

  // A run-at-VMPL0 request from the guest, with the guest's registers.
  void call(cpu::vmgexit_regs &regs, rmp_model &rmp);
};

}  // namespace boot::host::cc
