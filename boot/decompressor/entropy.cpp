/*
 * Mixes the kernel banner, the boot-parameter block and the processor's own sources into one
 * 64-bit word, then folds it through a wide multiplication. RDRAND and the time-stamp counter both
 * go in when they deliver; the timer is read only when neither did. The block pointer and the port
 * table must be set before the call.
 */
#include "entropy.h"

#include "boot/globals.h"
#include "boot/layout.h"
#include "boot/little_endian.h"
#include "boot/processor.h"
#include "lib/console.h"
#include "lib/cpu_features.h"

namespace boot {

namespace {

constexpr unsigned BANNER_WORDS = 21;
constexpr unsigned RDRAND_TRIES = 10;

constexpr u16 I8254_PORT_COUNTER0 = 0x40;
constexpr u16 I8254_PORT_CONTROL = 0x43;
constexpr u8 I8254_READBACK_COUNTER0 = 0xc2;  // latch count and status of counter 0
constexpr u8 I8254_STATUS_NULL_COUNT = 0x40;

// n must be 1 to 63: 0 would shift by 64, which is undefined.
u64 rotate_right(u64 v, unsigned n) { return v >> n | v << (64 - n); }

// The rotation makes a word's place count, so swapping two words generally changes the result.
u64 mix_words(u64 h, const void *area, unsigned words) {
  const u8 *p = (const u8 *)area;
  for (unsigned i = 0; i < words; i++) h = rotate_right(h, 7) ^ load_le<u64>(p + 8 * i);
  return h;
}

u16 i8254_counter0() {
  u8 low = 0, high = 0;
  for (unsigned tries = 0; tries < I8254_READBACK_TRIES; tries++) {
    port_io_table.write_byte(I8254_READBACK_COUNTER0, I8254_PORT_CONTROL);
    // One read-back command queues three reads: status first, then the count's low and high bytes.
    u8 status = port_io_table.read_byte(I8254_PORT_COUNTER0);
    low = port_io_table.read_byte(I8254_PORT_COUNTER0);
    high = port_io_table.read_byte(I8254_PORT_COUNTER0);
    if (!(status & I8254_STATUS_NULL_COUNT)) break;
  }
  return (u16)(high << 8 | low);
}

}  // namespace

u64 entropy_fold(u64 h) {
  unsigned __int128 product = (unsigned __int128)h * ENTROPY_FOLD_MULTIPLIER;
  return (u64)product + (u64)(product >> 64);
}

u64 boot_entropy64(const char *) {
  u64 h = mix_words(0, kernel_banner, BANNER_WORDS);
  h = mix_words(h, active_boot_params, sizeof(boot_params) / 8);

  bool have_processor_random = false;
  if (cpu_has_feature(CPU_CAP_RDRAND)) {
    for (unsigned i = 0; i < RDRAND_TRIES; i++) {
      u64 value;
      if (cpu::rdrand64(&value)) {
        h ^= value;
        have_processor_random = true;
        break;
      }
    }
  }
  bool have_tsc = cpu_has_feature(CPU_CAP_TSC);
  if (have_tsc) h ^= cpu::rdtsc();
  if (!have_processor_random && !have_tsc) h ^= i8254_counter0();
  return entropy_fold(h);
}

}  // namespace boot
