// The Secure Boot state for the kernel, and the memory-overwrite request.
#pragma once
#include "boot/types.h"

namespace boot {

// The value for boot_params.secure_boot: 1 not determined, 2 disabled,
// 3 enabled.
u8 secure_boot_state();
// Asks the firmware to clear memory should the platform reset before the
// kernel shuts down in order.
void request_memory_overwrite();

}  // namespace boot
