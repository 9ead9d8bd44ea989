// The stub's options as the rest of the boot image asks about them.
#pragma once
#include "boot/types.h"

namespace boot {

// Whether specific-purpose (soft-reserved) memory is kept out of the kernel's
// placement.
bool soft_reserve_enabled();

}  // namespace boot
