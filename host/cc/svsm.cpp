/*
 * Serves one guest request per invocation, with the calling area holding the pending flag and the
 * register block carrying the request and its result. A scripted answer is used up before anything
 * is decoded; otherwise protocol, call, request address and entry counts are checked in that
 * order, and the first failure sets RAX. The listed pages then go through the RMP model one by
 * one, and progress is written back into the request.
 */
#include "cc/svsm.h"

#include <cstring>

namespace boot::host::cc {

namespace {

constexpr u64 CORE_PROTOCOL = 0, CORE_PVALIDATE = 1;
constexpr unsigned MAX_ENTRIES = (0x1000 - 16) / 8;  // what one request page holds

template <class T>
T read(u64 at) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void *>(at), sizeof v);
  return v;
}
template <class T>
void write(u64 at, T v) {
  std::memcpy(reinterpret_cast<void *>(at), &v, sizeof v);
}

}  // namespace

void svsm_model::call(cpu::vmgexit_regs &regs, rmp_model &rmp) {
  if (!runs || !caa) return;
  calls++;
  auto *pending = reinterpret_cast<volatile u8 *>(caa);
  if (*pending != 1) return;  // nothing was asked
  *pending = 0;
  if (!scripted_rax.empty()) {
    regs.rax = scripted_rax.front();
    scripted_rax.pop_front();
    return;
  }
  u64 protocol = regs.rax >> 32, id = regs.rax & 0xffffffff;
  if (protocol != CORE_PROTOCOL) {
    regs.rax = SVSM_ERR_UNSUPPORTED_PROTOCOL;
    return;
  }
  if (id != CORE_PVALIDATE) {
    regs.rax = SVSM_ERR_UNSUPPORTED_CALL;
    return;
  }
  u64 request = regs.rcx;
  if (!request || request & 7) {
    regs.rax = SVSM_ERR_INVALID_ADDRESS;
    return;
  }
  u16 count = read<u16>(request), next = read<u16>(request + 2);
  if (count > MAX_ENTRIES || next > count) {
    regs.rax = SVSM_ERR_INVALID_PARAMETER;
    return;
  }
  for (; next < count; next++) {
    u64 entry = read<u64>(request + 8 + 8 * next);
    u64 page = entry & ~0xfffull;
    bool validate = entry & 4;
    auto r = rmp.pvalidate(page, entry & 3, validate, 0);
    if (r.status || r.unchanged) {
      // The index of the entry that stopped the loop goes back to the guest, so a repeated request
      // resumes there: with count 5 and a failure at entry 2, entries 0 and 1 are not done again.
      write<u16>(request + 2, next);
      regs.rax = r.status ? SVSM_ERR_PVALIDATE_BASE + r.status : SVSM_ERR_PVALIDATE_UNCHANGED;
      return;
    }
    validated.push_back({page, validate});
  }
  write<u16>(request + 2, next);
  regs.rax = SVSM_OK;
}

}  // namespace boot::host::cc
