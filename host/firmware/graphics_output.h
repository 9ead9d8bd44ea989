// A graphics output: its modes (pixel formats with masks, Blt-only modes,
// frame buffers anywhere, above 4 GiB too), the current one, and whether the
// firmware uses it as a console output.
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_mode {
  u32 width, height;
  u32 format = PixelBlueGreenRedReserved8BitPerColor;
  efi_pixel_bitmask masks{};  // PixelBitMask only
  u32 pixels_per_line = 0;    // 0: the width
  u64 frame_buffer = 0x80000000;  // the base while this mode is set
};

struct fake_graphics_output {
  efi_handle handle = nullptr;
  efi_graphics_output_protocol *protocol = nullptr;
  std::vector<fake_mode> modes;
  // The mode of every SetMode call, in order.
  std::vector<u32> set_mode_calls;
};

// QueryMode is counted as "Gop.QueryMode" and qualified by the mode number
// ("Gop.QueryMode(2)"), so a test can fail one mode's query; SetMode as
// "Gop.SetMode". Mode->MaxMode starts as the number of modes; a test may
// raise it (QueryMode of a mode beyond the list answers
// EFI_INVALID_PARAMETER, as for any invalid number).
fake_graphics_output &add_graphics_output(fake_firmware &fw, std::vector<fake_mode> modes, u32 current,
                                          bool console_out);

}  // namespace boot::host
