// The host's single processor: its interrupt flag and preemption count, as
// the lock and paravirtual services change them.
#pragma once

namespace tavik::host {

inline constexpr unsigned long irq_flag = 0x200;  // EFLAGS.IF in saved states

bool irqs_enabled();
void set_irqs_enabled(bool on);
// Called when local interrupts come back on; the interrupt-line service
// installs it where it is linked in.
extern void (*deliver_latched_irqs)();
// Fatal misuse of a lock by module code: logged, then the process aborts
// (module code cannot unwind).
[[noreturn]] void lock_bug(const char* what, const void* lock);

}  // namespace tavik::host
