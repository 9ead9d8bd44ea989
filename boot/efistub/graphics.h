// The firmware's graphics output, described to the kernel.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

// Fills the screen description and the EDID bytes (either may be null);
// EFI_NOT_FOUND when no usable graphics output exists.
efi_status select_graphics_output(screen_info *screen, u8 *edid);

// The words of a `video=efifb:` option, the text after that prefix.
void parse_efifb_options(const char *words);

}  // namespace boot
