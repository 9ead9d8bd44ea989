// Compiler support the modules import from the host, and the paravirtual
// interrupt switches.
#pragma once
#include "tavik/types.h"

struct pv_irq_ops {
  unsigned long (*save_fl)(void);
  void (*restore_fl)(unsigned long flags);
  void (*irq_disable)(void);
  void (*irq_enable)(void);
};

struct pv_ops_table {
  void* cpu_slots[8];
  struct pv_irq_ops irq;
};

extern "C" {
void __fentry__(void);
void __x86_return_thunk(void);
void __x86_indirect_thunk_rax(void);
extern unsigned long __ref_stack_chk_guard;
void __stack_chk_fail(void) __attribute__((noreturn));
void __fortify_panic(u8 reason, size_t avail, size_t size) __attribute__((noreturn));
void __ubsan_handle_out_of_bounds(void* data, void* index);
void __SCT__preempt_schedule(void);
void __SCT__cond_resched(void);
extern int __preempt_count;
void BUG_func(void);
extern struct pv_ops_table pv_ops;
}

static inline void local_irqs_off(void) { pv_ops.irq.irq_disable(); }
static inline void local_irqs_on(void) { pv_ops.irq.irq_enable(); }
// Lets the host run something else when this long-running loop has had its turn.
static inline void reschedule_point(void) { __SCT__cond_resched(); }
