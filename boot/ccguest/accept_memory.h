// Accepting guest memory on whichever confidential platform is present.
#pragma once
#include "boot/types.h"

namespace boot {

BOOT_ASM_VISIBLE u8 tdx_detected, tdx_probed;

// Accepts the physical range [start, end); stops the boot when it cannot.
void accept_memory_range(u64 start, u64 end);

}  // namespace boot
