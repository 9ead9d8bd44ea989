// One random word for choosing load addresses.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr u64 ENTROPY_FOLD_MULTIPLIER = 0x5d6008cbf3848dd3ull;
// A timer that never clears its null-count bit (none fitted: the bus reads
// 0xff) is asked this many times, then its last count is taken as it is.
constexpr unsigned I8254_READBACK_TRIES = 1000;

u64 boot_entropy64(const char *purpose);
u64 entropy_fold(u64 h);

}  // namespace boot
