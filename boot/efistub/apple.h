// What Apple firmware needs: device properties handed on as setup_data and
// the announcement of the operating system.
#pragma once
#include "boot/boot_params.h"

namespace boot {

void apple_firmware_quirks(boot_params *block);

}  // namespace boot
