// The VGA text window the boot consoles draw in: 32 KiB from 0xb8000
// (0xb0000 in the monochrome mode 7), two bytes per cell. The screen's size
// comes from the loader or the BIOS, up to 255 x 255 cells, about four times
// what the window holds; past the window lie the other adapter's window and
// the video BIOS, so a screen is cut to the lines that fit.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr u32 TEXT_WINDOW_BYTES = 0x8000;

// The lines of a columns x lines screen that lie inside the window: all of
// them for a screen of up to 32 KiB (80 x 25, and every mode the BIOS sets),
// fewer for a larger one. A screen without columns has no cells to bound.
constexpr u32 text_window_lines(u32 columns, u32 lines) {
  if (!columns) return lines;
  u32 fit = TEXT_WINDOW_BYTES / 2 / columns;
  return lines < fit ? lines : fit;
}

}  // namespace boot
