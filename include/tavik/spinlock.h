// Spinlocks, interrupt state and sleeping mutexes.
#pragma once
#include "tavik/types.h"

typedef struct {
  u32 val;  // 0 unlocked
} spinlock_t;

#define TAVIK_SPINLOCK_FREE {0}
#define TAVIK_SPINLOCK(x) spinlock_t x = TAVIK_SPINLOCK_FREE

struct mutex {
  u64 owner;  // 0 free
  spinlock_t wait_lock;
  u32 reserved;
  void* wait_list[2];
};

extern "C" {
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
void _raw_spin_lock_irq(spinlock_t* lock);
void _raw_spin_unlock_irq(spinlock_t* lock);
void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_unlock(spinlock_t* lock);
void mutex_init_generic(struct mutex* lock);
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
}

static inline void spinlock_init(spinlock_t* lock) { lock->val = 0; }
// Takes the lock with local interrupts off; the result is the interrupt state
// to hand back to spinlock_release_restoring.
static inline unsigned long spinlock_take_saving(spinlock_t* lock) { return _raw_spin_lock_irqsave(lock); }
static inline void spinlock_release_restoring(spinlock_t* lock, unsigned long flags) {
  _raw_spin_unlock_irqrestore(lock, flags);
}
static inline void spinlock_take_irqs_off(spinlock_t* lock) { _raw_spin_lock_irq(lock); }
static inline void spinlock_release_irqs_on(spinlock_t* lock) { _raw_spin_unlock_irq(lock); }
static inline void spinlock_take(spinlock_t* lock) { _raw_spin_lock(lock); }
static inline void spinlock_release(spinlock_t* lock) { _raw_spin_unlock(lock); }
