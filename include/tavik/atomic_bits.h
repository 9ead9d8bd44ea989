// Atomic bit operations. Each locked instruction is listed in .smp_locks,
// the table of lock prefixes the host may rewrite at load.
#pragma once
#include "tavik/types.h"

// Each table entry stores the prefix's distance from the entry itself, not an absolute address.
#define TAVIK_LOCK_PREFIX                                                  \
  ".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t.long 671f - .\n\t" \
  ".popsection\n671:\n\tlock "

static inline void atomic_bit_set(long nr, volatile unsigned long* addr) {
  // A register nr may reach past the first word: 70 sets bit 6 of addr[1]. The "memory" clobber
  // covers that word, which the operand doesn't name.
  asm volatile(TAVIK_LOCK_PREFIX "btsq %1, %0" : "+m"(*addr) : "Ir"(nr) : "memory");
}
static inline void atomic_bit_clear(long nr, volatile unsigned long* addr) {
  asm volatile(TAVIK_LOCK_PREFIX "btrq %1, %0" : "+m"(*addr) : "Ir"(nr) : "memory");
}
static inline bool atomic_bit_test_and_set(long nr, volatile unsigned long* addr) {
  bool old;
  // Carry receives the bit's old value within the same locked step.
  asm volatile(TAVIK_LOCK_PREFIX "btsq %2, %0" : "+m"(*addr), "=@ccc"(old) : "Ir"(nr) : "memory");
  return old;
}
static inline bool atomic_bit_test_and_clear(long nr, volatile unsigned long* addr) {
  bool old;
  asm volatile(TAVIK_LOCK_PREFIX "btrq %2, %0" : "+m"(*addr), "=@ccc"(old) : "Ir"(nr) : "memory");
  return old;
}
static inline bool bit_is_set(long nr, const volatile unsigned long* addr) {
  // A plain load, without lock or barrier; nr must not be negative, or the shift count could be
  // too.
  return (addr[nr / 64] >> (nr % 64)) & 1;
}
