// Spinlocks, interrupt state and sleeping mutexes.
#pragma once
#include "tavik/types.h"

typedef struct {
  u32 val;  // 0 unlocked
} spinlock_word;

// For initializers only; a lock in memory obtained at run time goes through spinlock_init.
#define TAVIK_SPINLOCK_FREE {0}
#define TAVIK_SPINLOCK(x) spinlock_word x = TAVIK_SPINLOCK_FREE

struct mutex {
  u64 owner;  // 0 free
  spinlock_word wait_lock;
  // Fills the four bytes after wait_lock, so wait_list starts at offset 16.
  u32 reserved;
  void* wait_list[2];
};

extern "C" {
unsigned long _raw_spin_lock_irqsave(spinlock_word* lock);
void _raw_spin_unlock_irqrestore(spinlock_word* lock, unsigned long flags);
void _raw_spin_lock_irq(spinlock_word* lock);
void _raw_spin_unlock_irq(spinlock_word* lock);
void _raw_spin_lock(spinlock_word* lock);
void _raw_spin_unlock(spinlock_word* lock);
void mutex_init_generic(struct mutex* lock);
// May sleep, so it must not be called with a spinlock held or from an interrupt handler.
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
}

// A plain store, so it must run before other processors can reach the lock.
static inline void spinlock_init(spinlock_word* lock) { lock->val = 0; }
// Takes the lock with local interrupts off; the result is the interrupt state
// to hand back to spinlock_release_restoring.
static inline unsigned long spinlock_take_saving(spinlock_word* lock) { return _raw_spin_lock_irqsave(lock); }
// Flags must come from the matching take; if interrupts were already off then, they stay off.
static inline void spinlock_release_restoring(spinlock_word* lock, unsigned long flags) {
  _raw_spin_unlock_irqrestore(lock, flags);
}
// Saves no state, and its release turns interrupts on regardless, so use the pair only where they
// were on.
static inline void spinlock_take_irqs_off(spinlock_word* lock) { _raw_spin_lock_irq(lock); }
static inline void spinlock_release_irqs_on(spinlock_word* lock) { _raw_spin_unlock_irq(lock); }
// Leaves interrupts as they are; if a handler on this processor also takes the lock, they must
// already be off, or it spins forever.
static inline void spinlock_take(spinlock_word* lock) { _raw_spin_lock(lock); }
static inline void spinlock_release(spinlock_word* lock) { _raw_spin_unlock(lock); }
