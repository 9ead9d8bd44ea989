// Spinlocks, interrupt state and sleeping mutexes.
#pragma once
#include "tavik/types.h"

typedef struct {
  u32 val;  // 0 unlocked
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED {0}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED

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

static inline void spin_lock_init(spinlock_t* lock) { lock->val = 0; }
#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
#define spin_unlock_irqrestore(lock, flags) _raw_spin_unlock_irqrestore(lock, flags)
#define spin_lock_irq(lock) _raw_spin_lock_irq(lock)
#define spin_unlock_irq(lock) _raw_spin_unlock_irq(lock)
#define spin_lock(lock) _raw_spin_lock(lock)
#define spin_unlock(lock) _raw_spin_unlock(lock)
#define mutex_init(lock) mutex_init_generic(lock)
