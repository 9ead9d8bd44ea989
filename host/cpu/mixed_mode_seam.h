// The host's stand-in for the mixed-mode thunk. The image's mixed_mode_call
// leaves long mode and far-calls 32-bit firmware code, which the host cannot
// do; here it hands the call to whatever 32-bit firmware a test set up (the
// simulated firmware's 32-bit presentation, host/firmware/firmware32.h).
#pragma once
#include "boot/types.h"

namespace boot::host {

// Serves one call: the function's 32-bit address and the eight argument
// slots as mixed_mode_call received them; gives the 32-bit result.
using thirty_two_bit_call = u32 (*)(u32 function, const u64 (&slots)[8]);

// Null while no 32-bit firmware is live: a call then fails the test.
extern thirty_two_bit_call thirty_two_bit_firmware;

}  // namespace boot::host
