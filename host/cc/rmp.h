// The reverse map table of an SEV-SNP machine, one entry per 4 KiB guest page:
// private (assigned to the guest) and validated or not, or shared with the
// hypervisor. PVALIDATE, RMPADJUST and the hypervisor's page-state changes
// act on it as the hardware would, and a wrong order of steps is recorded as
// a violation instead of passing unseen:
//   - a page made shared while the guest still has it validated,
//   - PVALIDATE on a page the hypervisor owns, or not at VMPL0,
//   - a private page touched before it was validated (on guarded memory,
//     whose host pages are kept inaccessible while in that state).
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/processor.h"

namespace boot::host::cc {

enum class page_state : u8 { private_validated, private_unvalidated, shared };

// PVALIDATE and RMPADJUST status codes.
constexpr u32 RMP_OK = 0, RMP_FAIL_INPUT = 1, RMP_FAIL_PERMISSION = 2, RMP_FAIL_SIZEMISMATCH = 6;

class rmp_model {
 public:
  rmp_model();
  ~rmp_model();
  rmp_model(const rmp_model &) = delete;
  rmp_model &operator=(const rmp_model &) = delete;

  // Pages never named are private and validated, as the firmware left the
  // memory the guest was started in.
  page_state state(u64 pa) const;
  void set(u64 pa, u64 size, page_state s);

  // Host memory at these addresses (page-aligned, mapped by the test) is
  // made inaccessible while it is private and not validated, so a touch is
  // caught; its content is scrambled at every change between private and
  // shared, as the other side's key makes it unreadable.
  void guard(u64 pa, u64 size);
  bool guarded(u64 page) const;

  cpu::pvalidate_result pvalidate(u64 va, u32 page_size, bool validate, u32 vmpl);
  u32 rmpadjust(u64 va, u32 page_size, u64 attributes, u32 vmpl);
  // The hypervisor's page-state change: operation 1 private, 2 shared.
  void change(u64 pa, u32 operation);

  // VMPL permission masks granted by RMPADJUST, by page.
  std::map<u64, u64> grants;
  std::vector<std::string> violations;

  // Guarded pages that PVALIDATE validates stay inaccessible until first
  // read; each such first read is recorded here.
  bool watch_touches = false;
  std::vector<u64> touched;
  // The fault handler's question: whether a fault on page was such a first
  // read (then it is recorded and the page made accessible).
  bool first_touch(u64 page);

 private:
  void apply(u64 page, page_state s);
  void protect(u64 page, page_state s);

  std::map<u64, page_state> pages_;
  std::set<u64> awaiting_touch_;
  std::vector<std::pair<u64, u64>> guarded_;
};

}  // namespace boot::host::cc
