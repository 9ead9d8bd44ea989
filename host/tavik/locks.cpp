// Spinlocks, the interrupt flag, mutexes and the paravirtual interrupt
// switches. Each host thread that runs module code stands for one processor
// with its own interrupt flag. A spinlock held by another thread is spun on;
// one that the taking thread already holds can never be released: that is
// reported as the bug it is instead of spinning forever. A mutex held by
// another thread is waited for; taken again by its holder it is a bug.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tavik/compiler.h"
#include "tavik/host_export.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"
#include "tavik/spinlock.h"

namespace tavik::host {
namespace {
thread_local bool interrupts_on = true;
std::mutex mutex_state;
std::condition_variable mutex_released;
thread_local char thread_token;
u64 this_thread_owner() { return reinterpret_cast<uintptr_t>(&thread_token); }
}

bool irqs_enabled() { return interrupts_on; }
void (*deliver_latched_irqs)() = nullptr;

// Turning local interrupts back on takes the edges that waited for it.
void set_irqs_enabled(bool on) {
  bool was_on = interrupts_on;
  interrupts_on = on;
  if (on && !was_on && deliver_latched_irqs) deliver_latched_irqs();
}

void lock_bug(const char* what, const void* lock) {
  char text[128];
  std::snprintf(text, sizeof text, "BUG: %s lock %p", what, lock);
  log_append(0, text);
  std::fprintf(stderr, "%s\n%s", text, kernel_log_text().c_str());
  std::abort();
}

}  // namespace tavik::host

using namespace tavik::host;

// The spinlocks this thread holds.
static thread_local std::vector<const spinlock_word*> held_spinlocks;

static void take(spinlock_word* lock) {
  if (std::find(held_spinlocks.begin(), held_spinlocks.end(), lock) != held_spinlocks.end())
    lock_bug("spinlock recursion on", lock);
  while (__atomic_exchange_n(&lock->val, 1u, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
  held_spinlocks.push_back(lock);
}
static void give(spinlock_word* lock) {
  if (__atomic_exchange_n(&lock->val, 0u, __ATOMIC_RELEASE) != 1) lock_bug("unlock of unlocked", lock);
  std::erase(held_spinlocks, lock);
}

extern "C" unsigned long _raw_spin_lock_irqsave(spinlock_word* lock) {
  unsigned long flags = irqs_enabled() ? irq_flag : 0;
  set_irqs_enabled(false);
  take(lock);
  return flags;
}
extern "C" void _raw_spin_unlock_irqrestore(spinlock_word* lock, unsigned long flags) {
  give(lock);
  set_irqs_enabled(flags & irq_flag);
}
extern "C" void _raw_spin_lock_irq(spinlock_word* lock) {
  set_irqs_enabled(false);
  take(lock);
}
extern "C" void _raw_spin_unlock_irq(spinlock_word* lock) {
  give(lock);
  set_irqs_enabled(true);
}
extern "C" void _raw_spin_lock(spinlock_word* lock) { take(lock); }
extern "C" void _raw_spin_unlock(spinlock_word* lock) { give(lock); }

extern "C" void mutex_init_generic(struct mutex* m) { *m = {}; }
extern "C" void mutex_lock(struct mutex* m) {
  if (!irqs_enabled()) lock_bug("sleeping mutex taken with interrupts off:", m);
  std::unique_lock lock(mutex_state);
  if (m->owner == this_thread_owner()) lock_bug("mutex recursion on", m);
  ++m->reserved;  // waiters, for tests that need a thread parked here
  mutex_released.wait(lock, [m] { return m->owner == 0; });
  --m->reserved;
  m->owner = this_thread_owner();
}
extern "C" void mutex_unlock(struct mutex* m) {
  std::lock_guard lock(mutex_state);
  if (!m->owner) lock_bug("unlock of unlocked mutex", m);
  if (m->owner != this_thread_owner()) lock_bug("unlock of a mutex another thread holds:", m);
  m->owner = 0;
  mutex_released.notify_all();
}

static unsigned long pv_save_fl() { return irqs_enabled() ? irq_flag : 0; }
static void pv_restore_fl(unsigned long flags) { set_irqs_enabled(flags & irq_flag); }
static void pv_irq_disable() { set_irqs_enabled(false); }
static void pv_irq_enable() { set_irqs_enabled(true); }

extern "C" {
pv_ops_table pv_ops = {{}, {pv_save_fl, pv_restore_fl, pv_irq_disable, pv_irq_enable}};
}

TAVIK_EXPORT(_raw_spin_lock_irqsave);
TAVIK_EXPORT(_raw_spin_unlock_irqrestore);
TAVIK_EXPORT(_raw_spin_lock_irq);
TAVIK_EXPORT(_raw_spin_unlock_irq);
TAVIK_EXPORT(_raw_spin_lock);
TAVIK_EXPORT(_raw_spin_unlock);
TAVIK_EXPORT(mutex_init_generic);
TAVIK_EXPORT(mutex_lock);
TAVIK_EXPORT(mutex_unlock);
TAVIK_EXPORT(pv_ops);
