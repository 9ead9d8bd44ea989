/*
 * Tracks the state of 4 KiB pages in a map and mirrors it onto host page protection for guarded
 * ranges. pvalidate and change pass state changes through apply, which scrambles content where
 * needed and then lets protect open or close the page. A touch of a closed page raises SIGSEGV,
 * and on_segv asks the active model whether it was an awaited first touch or a violation.
 * Addresses serve directly as host pointers, so guarded ranges must be mapped.
 */
#include "cc/rmp.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <sstream>

namespace boot::host::cc {

namespace {

constexpr u64 PAGE = 0x1000;

rmp_model *active;  // the model whose guarded pages the fault handler serves
// Filled when guard installs the handler; unrelated faults are passed on to it.
struct sigaction previous_segv {};

std::string hex(u64 v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// A touch of a guarded page that is private and not validated: on the
// hardware a #VC; here a recorded violation, after which the access goes on.
void on_segv(int sig, siginfo_t *info, void *ctx) {
  u64 page = reinterpret_cast<u64>(info->si_addr) & ~(PAGE - 1);
  if (active && active->first_touch(page)) return;
  if (active && active->guarded(page) && active->state(page) == page_state::private_unvalidated) {
    active->violations.push_back("private page " + hex(page) + " used before it was validated");
    // Opening the page lets the interrupted access restart and succeed. The recorded state stays
    // unvalidated, so further touches go unnoticed until the page is protected again.
    mprotect(reinterpret_cast<void *>(page), PAGE, PROT_READ | PROT_WRITE);
    return;
  }
  if ((previous_segv.sa_flags & SA_SIGINFO) && previous_segv.sa_sigaction) return previous_segv.sa_sigaction(sig, info, ctx);
  if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN && previous_segv.sa_handler)
    return previous_segv.sa_handler(sig);
  // With the default action back, returning repeats the faulting access and ends the process.
  signal(sig, SIG_DFL);
}

}  // namespace

rmp_model::rmp_model() {}

rmp_model::~rmp_model() {
  for (auto [start, size] : guarded_) mprotect(reinterpret_cast<void *>(start), size, PROT_READ | PROT_WRITE);
  if (active == this) {
    sigaction(SIGSEGV, &previous_segv, nullptr);
    active = nullptr;
  }
}

page_state rmp_model::state(u64 pa) const {
  auto it = pages_.find(pa & ~(PAGE - 1));
  return it == pages_.end() ? page_state::private_validated : it->second;
}

bool rmp_model::guarded(u64 page) const {
  // Subtracting start instead of adding size to it keeps the test right for a range that ends at
  // the top of the address space.
  for (auto [start, size] : guarded_)
    if (page >= start && page - start < size) return true;
  return false;
}

void rmp_model::protect(u64 page, page_state s) {
  if (!guarded(page)) return;
  mprotect(reinterpret_cast<void *>(page), PAGE, s == page_state::private_unvalidated ? PROT_NONE : PROT_READ | PROT_WRITE);
}

void rmp_model::apply(u64 page, page_state s) {
  awaiting_touch_.erase(page);
  page_state old = state(page);
  bool was_shared = old == page_state::shared, now_shared = s == page_state::shared;
  if (guarded(page) && was_shared != now_shared) {
    // The page may still be inaccessible here; without opening it first, the memset would fault
    // and be recorded as a guest violation.
    mprotect(reinterpret_cast<void *>(page), PAGE, PROT_READ | PROT_WRITE);
    std::memset(reinterpret_cast<void *>(page), 0xa5, PAGE);
  }
  pages_[page] = s;
  protect(page, s);
}

void rmp_model::set(u64 pa, u64 size, page_state s) {
  // Partly covered pages count whole: pa 0x1800 with size 0x1000 sets pages 0x1000 and 0x2000.
  // Unlike apply, this leaves the content alone.
  for (u64 page = pa & ~(PAGE - 1); page < pa + size; page += PAGE) {
    awaiting_touch_.erase(page);
    pages_[page] = s;
    protect(page, s);
  }
}

bool rmp_model::first_touch(u64 page) {
  if (!awaiting_touch_.erase(page)) return false;
  touched.push_back(page);
  mprotect(reinterpret_cast<void *>(page), PAGE, PROT_READ | PROT_WRITE);
  return true;
}

void rmp_model::guard(u64 pa, u64 size) {
  guarded_.push_back({pa, size});
  if (!active) {
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
  }
  active = this;
  // Pages already marked unvalidated before the call are closed at once.
  for (u64 page = pa; page < pa + size; page += PAGE) protect(page, state(page));
}

cpu::pvalidate_result rmp_model::pvalidate(u64 va, u32 page_size, bool validate, u32 vmpl) {
  u64 size = page_size == cpu::RMP_PAGE_2M ? 0x200000 : PAGE;
  if (page_size > cpu::RMP_PAGE_2M || va & (size - 1)) return {RMP_FAIL_INPUT, false};
  if (vmpl != 0) {
    violations.push_back("PVALIDATE at VMPL" + std::to_string(vmpl) + " on " + hex(va));
    return {RMP_FAIL_PERMISSION, false};
  }
  // The whole range is checked before any page changes, so a refused 2 MiB request leaves no page
  // half done.
  for (u64 page = va; page < va + size; page += PAGE)
    if (state(page) == page_state::shared) {
      violations.push_back("PVALIDATE on shared page " + hex(page));
      return {RMP_FAIL_INPUT, false};
    }
  page_state want = validate ? page_state::private_validated : page_state::private_unvalidated;
  // Stays true only if every page already had the wanted state; one differing page among 512 makes
  // it false.
  bool unchanged = true;
  for (u64 page = va; page < va + size; page += PAGE)
    if (state(page) != want) {
      unchanged = false;
      apply(page, want);
      if (validate && watch_touches && guarded(page)) {
        // This must follow apply, which clears the waiting mark and opens the page.
        awaiting_touch_.insert(page);
        mprotect(reinterpret_cast<void *>(page), PAGE, PROT_NONE);
      }
    }
  return {RMP_OK, unchanged};
}

u32 rmp_model::rmpadjust(u64 va, u32 page_size, u64 attributes, u32 vmpl) {
  if (page_size > cpu::RMP_PAGE_2M || va & ((page_size ? 0x200000 : PAGE) - 1)) return RMP_FAIL_INPUT;
  u32 target = attributes & 0xff;
  // A caller can adjust only levels numerically above its own: from VMPL0 targets 1 to 3 pass,
  // from VMPL1 only 2 and 3.
  if (target <= vmpl || target > 3) return RMP_FAIL_PERMISSION;
  page_state s = state(va);
  if (s == page_state::shared) {
    violations.push_back("RMPADJUST on shared page " + hex(va));
    return RMP_FAIL_INPUT;
  }
  if (s == page_state::private_unvalidated) return RMP_FAIL_INPUT;
  grants[va] = attributes;
  return RMP_OK;
}

void rmp_model::change(u64 pa, u32 operation) {
  u64 page = pa & ~(PAGE - 1);
  page_state s = state(page);
  if (operation == 2) {
    if (s == page_state::private_validated) violations.push_back("page " + hex(page) + " made shared while still validated");
    apply(page, page_state::shared);
  } else if (s == page_state::shared) {
    apply(page, page_state::private_unvalidated);
  }
}

}  // namespace boot::host::cc
