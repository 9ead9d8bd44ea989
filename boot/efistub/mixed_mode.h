// The call path into 32-bit firmware (mixed_mode.S). In the host build the
// simulated firmware's 32-bit presentation defines it instead: a seam that
// stands for the thunk.
#pragma once
#include "boot/types.h"

namespace boot {

// Calls the 32-bit firmware function at `function` with up to eight 32-bit
// arguments, the first at the lowest address, and gives its 32-bit status
// (or whatever else it returns in EAX). Each argument travels as its low
// half: 64-bit values are split by the caller, and pointers name memory
// below 4 GiB.
BOOT_ASM_VISIBLE u32 mixed_mode_call(u32 function, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0,
                                     u64 a6 = 0, u64 a7 = 0, u64 a8 = 0);

}  // namespace boot
