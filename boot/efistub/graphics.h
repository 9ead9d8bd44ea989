// The firmware's graphics output, described to the kernel.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

// What the `video=efifb:` words ask for. The last valid word decides.
struct efifb_request {
  enum : u32 { none = 0, by_number = 1, by_resolution = 2, automatic = 3, list = 4 };
  u32 kind;
  u32 mode;  // by_number: the mode; by_resolution: the width
  u32 height;
  s32 format;  // -1 any, else the pixel format asked for
  u8 depth;    // bits per pixel, 0 any
};
extern efifb_request graphics_request;

// The words of a `video=efifb:` option, the text after that prefix.
void parse_efifb_options(const char *words);

// Picks the graphics output (a console output first), switches it to the
// mode asked for, and fills the screen description and the EDID bytes
// (either may be null); EFI_NOT_FOUND when no usable output exists.
efi_status select_graphics_output(screen_info *screen, u8 *edid);

// Bits per pixel of a mode: the span of its masks for PixelBitMask, else 32.
u32 pixel_depth(const efi_graphics_output_mode_information *info);

// Waits for a key or for the time to pass: EFI_SUCCESS with the key,
// EFI_TIMEOUT, EFI_UNSUPPORTED without a console input, or the firmware's
// failure.
efi_status wait_key_timeout(u64 microseconds, efi_input_key *key);

}  // namespace boot
