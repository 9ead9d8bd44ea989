// A simulated Intel TDX module with the VMM behind it, for host tests of the
// TDX guest code. Constructed, it takes over the fake processor's TDCALL and
// makes CPUID leaf 0x21 say "IntelTDX    "; the destructor gives both back.
//
// - Leaf 0 (TDG.VP.VMCALL): RCX names the registers shared with the VMM;
//   those outside it never reach the VMM, and the guest gets its own values
//   back in them. The VMM serves the I/O instruction hypercall (R11 = 30) on
//   the fake processor's port bus and refuses any other request, or one with
//   a wrong size, direction or port, with TDG.VP.VMCALL_INVALID_OPERAND in
//   R10.
// - Leaf 6 (TDG.MEM.PAGE.ACCEPT): a map of the guest's pending (unaccepted)
//   4 KiB pages. A page is accepted whole at 4 KiB, 2 MiB or 1 GiB; it must
//   be aligned to its size, every 4 KiB page in it pending, and its level one
//   the VMM mapped (`max_accept_level`), else the module's error status.
// - Any other leaf: TDX_OPERAND_INVALID.
//
// `log` holds every TDCALL with its registers both ways; `faults` rewrites
// the module's status or the VMM's answer.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "boot/processor.h"
#include "cpu/fake_processor.h"

namespace boot::host::cc {

// Completion status (RAX), TDX module ABI.
constexpr u64 TDX_SUCCESS = 0;
constexpr u64 TDX_OPERAND_INVALID = 0xc000010000000000ull;
constexpr u64 TDX_PAGE_ALREADY_ACCEPTED = 0x00000b0a00000000ull;
constexpr u64 TDX_PAGE_SIZE_MISMATCH = 0xc0000b0b00000000ull;
// Hypercall status (R10), guest-hypervisor communication interface.
constexpr u64 TDVMCALL_SUCCESS = 0;
constexpr u64 TDVMCALL_INVALID_OPERAND = 0x8000000000000000ull;

struct tdcall_record {
  u64 leaf;
  tdx_regs in;
  u64 status;
  tdx_regs out;
};

struct page_accept {
  u64 address;
  u32 level;
  u64 status;
  bool operator==(const page_accept &) const = default;
};

class tdx_module {
 public:
  tdx_module();
  ~tdx_module();
  tdx_module(const tdx_module &) = delete;
  tdx_module &operator=(const tdx_module &) = delete;

  // Pages the firmware left unaccepted: [start, end), 4 KiB aligned.
  void add_pending(u64 start, u64 end);
  bool pending(u64 page) const;
  // The largest page level the VMM maps privately (0 4 KiB, 1 2 MiB, 2 1 GiB).
  u32 max_accept_level = 2;

  struct {
    std::function<u64(u64 leaf, u64 status)> status;  // the module's completion status
    std::function<void(tdx_regs &shared)> vmm;        // the VMM's answer, before it returns
  } faults;

  std::vector<tdcall_record> log;
  std::vector<page_accept> accepts() const;  // the leaf-6 calls alone, in order
  std::vector<tdx_regs> hypercalls() const;  // the registers of each leaf-0 call, as passed

 private:
  u64 tdcall(u64 leaf, tdx_regs &regs);
  u64 vmcall(tdx_regs &regs);
  u64 accept(const tdx_regs &regs);
  void vmm(tdx_regs &shared);

  std::map<u64, u64> pending_;  // start -> end, disjoint, not adjacent
};

}  // namespace boot::host::cc
