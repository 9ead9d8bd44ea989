// Compiler support symbols the modules import. The function-entry call and
// the return and indirect-call thunks are plain instructions; the failure
// handlers log and stop, since module code cannot unwind.
#include <cstdio>
#include <cstdlib>

#include "tavik/compiler.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"
#include "tavik/module.h"

asm(R"(
  .text
  .globl __fentry__
  .type __fentry__, @function
__fentry__:
  ret
  .size __fentry__, . - __fentry__
  .globl __x86_return_thunk
  .type __x86_return_thunk, @function
__x86_return_thunk:
  ret
  int3
  .size __x86_return_thunk, . - __x86_return_thunk
  .globl __x86_indirect_thunk_rax
  .type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
  jmp *%rax
  int3
  .size __x86_indirect_thunk_rax, . - __x86_indirect_thunk_rax
  .globl __SCT__preempt_schedule
  .type __SCT__preempt_schedule, @function
__SCT__preempt_schedule:
  ret
  .size __SCT__preempt_schedule, . - __SCT__preempt_schedule
  .globl __SCT__cond_resched
  .type __SCT__cond_resched, @function
__SCT__cond_resched:
  ret
  .size __SCT__cond_resched, . - __SCT__cond_resched
)");

namespace {
[[noreturn]] void stop(const char* what) {
  tavik::host::log_append(0, what);
  std::fprintf(stderr, "%s", tavik::host::kernel_log_text().c_str());
  std::abort();
}
}  // namespace

extern "C" {
// Module code reads the guard GS-relative, so it is per-processor data:
// each simulated processor's area carries a copy (percpu.cpp).
__attribute__((section("tavik_percpu"))) unsigned long __ref_stack_chk_guard = 0x3a7f19c2d45be800ul;
int __preempt_count = 0;

void __fortify_panic(u8, size_t, size_t) { stop("Kernel panic - not syncing: fortify: buffer overflow detected"); }
void BUG_func(void) { stop("kernel BUG"); }
void module_layout(void) {}
}

// These two carry names the host's own C library and sanitizers define, so
// the host publishes them under those names without defining the symbols.
namespace {
[[noreturn]] void module_stack_chk_fail(void) {
  stop("Kernel panic - not syncing: stack-protector: Kernel stack is corrupted");
}
void module_ubsan_out_of_bounds(void*, void* index) {
  char text[96];
  std::snprintf(text, sizeof text, "UBSAN: array-index-out-of-bounds, index %ld", reinterpret_cast<long>(index));
  tavik::host::log_append(3, text);
}
}  // namespace

TAVIK_EXPORT(__fentry__);
TAVIK_EXPORT(__x86_return_thunk);
TAVIK_EXPORT(__x86_indirect_thunk_rax);
TAVIK_EXPORT(__ref_stack_chk_guard);
TAVIK_EXPORT_AS("__stack_chk_fail", module_stack_chk_fail);
TAVIK_EXPORT(__fortify_panic);
TAVIK_EXPORT_AS("__ubsan_handle_out_of_bounds", module_ubsan_out_of_bounds);
TAVIK_EXPORT(__SCT__preempt_schedule);
TAVIK_EXPORT(__SCT__cond_resched);
TAVIK_EXPORT(__preempt_count);
TAVIK_EXPORT(BUG_func);
TAVIK_EXPORT(module_layout);
