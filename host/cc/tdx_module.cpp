/*
 * Answers the guest's TDCALLs from a hook that lives in the fake processor between constructor and
 * destructor. A hypercall is copied into a filtered register block, answered by the VMM half
 * against the port bus, and copied back; a page accept carves its page out of the map of pending
 * ranges. Both paths return a status that a fault may replace before the call is logged. The
 * accept path relies on the map holding merged ranges, which the code adding pending memory
 * ensures.
 */
#include "cc/tdx_module.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace boot::host::cc {

namespace {

constexpr u32 TDX_IDENT_EBX = 0x65746e49, TDX_IDENT_EDX = 0x5844546c, TDX_IDENT_ECX = 0x20202020;  // "IntelTDX    "
constexpr u64 PAGE = 0x1000;
constexpr u64 VMCALL_IO = 30;

// RCX's bitmap numbers the registers as the instruction set does; RAX, RCX
// and RSP can never be shared.
constexpr u64 NEVER_SHARED = 1u << 0 | 1u << 1 | 1u << 4;

// The block's registers by their bitmap number (RBP, 5, is not in the block).
u64 *reg_by_number(tdx_regs &r, unsigned n) {
  switch (n) {
    case 2: return &r.rdx;
    case 3: return &r.rbx;
    case 6: return &r.rsi;
    case 7: return &r.rdi;
    case 8: return &r.r8;
    case 9: return &r.r9;
    case 10: return &r.r10;
    case 11: return &r.r11;
    case 12: return &r.r12;
    case 13: return &r.r13;
    case 14: return &r.r14;
    case 15: return &r.r15;
    default: return nullptr;
  }
}

}  // namespace

tdx_module::tdx_module() {
  auto &f = fake();
  f.set_cpuid(0x21, 0, {0, TDX_IDENT_EBX, TDX_IDENT_ECX, TDX_IDENT_EDX});
  f.tdcall = [this](u64 leaf, tdx_regs &regs) { return tdcall(leaf, regs); };
}

tdx_module::~tdx_module() {
  auto &f = fake();
  f.tdcall = nullptr;
  f.cpuid_leaves.erase({0x21, 0});
}

void tdx_module::add_pending(u64 start, u64 end) {
  if (start % PAGE || end % PAGE || end < start) throw std::invalid_argument("pending memory is whole 4 KiB pages");
  if (start == end) return;
  // Merge with every range that overlaps or touches.
  auto it = pending_.upper_bound(start);
  // The range before start joins in even when it merely ends there: with [0x1000, 0x3000) pending,
  // adding [0x3000, 0x5000) leaves the single range [0x1000, 0x5000). accept() depends on touching
  // ranges never staying apart.
  if (it != pending_.begin() && std::prev(it)->second >= start) --it;
  while (it != pending_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = pending_.erase(it);
  }
  pending_[start] = end;
}

bool tdx_module::pending(u64 page) const {
  auto it = pending_.upper_bound(page);
  return it != pending_.begin() && std::prev(it)->second > page;
}

std::vector<page_accept> tdx_module::accepts() const {
  std::vector<page_accept> out;
  for (const auto &r : log)
    if (r.leaf == 6) out.push_back({r.in.rcx & ~0xfffull, static_cast<u32>(r.in.rcx & 7), r.status});
  return out;
}

std::vector<tdx_regs> tdx_module::hypercalls() const {
  std::vector<tdx_regs> out;
  for (const auto &r : log)
    if (r.leaf == 0) out.push_back(r.in);
  return out;
}

u64 tdx_module::tdcall(u64 leaf, tdx_regs &regs) {
  tdcall_record rec{leaf, regs, 0, {}};
  u64 status = leaf == 0 ? vmcall(regs) : leaf == 6 ? accept(regs) : TDX_OPERAND_INVALID;
  // A fault changes the status alone; pages already accepted and ports already written by the call
  // stay that way.
  if (faults.status) status = faults.status(leaf, status);
  rec.status = status;
  rec.out = regs;
  log.push_back(rec);
  return status;
}

u64 tdx_module::vmcall(tdx_regs &regs) {
  u64 bitmap = regs.rcx;
  // Bits 16 and up name no register. Bit 5 (RBP) passes this check, but having no slot in the
  // block it is skipped by both copy loops.
  if (bitmap & NEVER_SHARED || bitmap >> 16) return TDX_OPERAND_INVALID;
  // The VMM sees the shared registers and zeros in their place otherwise;
  // only the shared ones come back changed.
  tdx_regs shared{};
  for (unsigned n = 0; n < 16; n++)
    if (u64 *r = reg_by_number(regs, n); r && bitmap >> n & 1) *reg_by_number(shared, n) = *r;
  vmm(shared);
  if (faults.vmm) faults.vmm(shared);
  for (unsigned n = 0; n < 16; n++)
    if (u64 *r = reg_by_number(regs, n); r && bitmap >> n & 1) *r = *reg_by_number(shared, n);
  return TDX_SUCCESS;
}

void tdx_module::vmm(tdx_regs &r) {
  // A register left out of the bitmap arrives as zero, so a guest that forgets to share R12 is
  // refused here for its size.
  bool size_ok = r.r12 == 1 || r.r12 == 2 || r.r12 == 4;
  if (r.r10 != 0 || r.r11 != VMCALL_IO || !size_ok || r.r13 > 1 || r.r14 > 0xffff) {
    r.r10 = TDVMCALL_INVALID_OPERAND;
    return;
  }
  auto width = static_cast<u8>(r.r12);
  auto port = static_cast<u16>(r.r14);
  u64 mask = width == 4 ? 0xffffffffull : (1ull << 8 * width) - 1;
  if (r.r13 == 0) r.r11 = fake().bus_read(port, width) & mask;
  else fake().bus_write(port, static_cast<u32>(r.r15 & mask), width);
  r.r10 = TDVMCALL_SUCCESS;
}

u64 tdx_module::accept(const tdx_regs &regs) {
  u64 level = regs.rcx & 7, gpa = regs.rcx & ~0xfffull;
  if (level > 2 || regs.rcx & 0xff8 || gpa >> 52) return TDX_OPERAND_INVALID;
  // Each level is 512 times the one below: level 0 gives 0x1000, level 1 0x200000, level 2
  // 0x40000000.
  u64 size = PAGE << 9 * level;
  if (gpa % size) return TDX_OPERAND_INVALID;
  if (level > max_accept_level) return TDX_PAGE_SIZE_MISMATCH;

  u64 end = gpa + size, overlap = 0;
  // The ranges are disjoint, so no byte counts twice, and the sum equals size just when the whole
  // page is pending.
  for (const auto &[s, e] : pending_)
    if (s < end && e > gpa) overlap += std::min(e, end) - std::max(s, gpa);
  if (overlap == 0) return TDX_PAGE_ALREADY_ACCEPTED;
  // Part of it accepted already: the VMM maps it in smaller pages now.
  if (overlap != size) return TDX_PAGE_SIZE_MISMATCH;

  auto it = pending_.upper_bound(gpa);
  --it;  // the one range that holds all of [gpa, end)
  // The bounds are copied out before the erase invalidates the iterator. What lies on either side
  // stays pending: accepting 0x2000 at level 0 from [0x1000, 0x5000) leaves [0x1000, 0x2000) and
  // [0x3000, 0x5000).
  u64 s = it->first, e = it->second;
  pending_.erase(it);
  if (s < gpa) pending_[s] = gpa;
  if (end < e) pending_[end] = e;
  return TDX_SUCCESS;
}

}  // namespace boot::host::cc
