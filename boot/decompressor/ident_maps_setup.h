// The decompressor's own identity map, built once in the image's copy.
#pragma once
#include "boot/boot_params.h"

namespace boot {

BOOT_ASM_VISIBLE void ident_maps_setup(boot_params *block);

}  // namespace boot
