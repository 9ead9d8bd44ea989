// The text screen as the BIOS describes it, and its text kept across a mode
// change.
#include "lib/text_window.h"
#include "setup/bios.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
constexpr u16 BLANK_CELL = 0x0720;  // a space, light grey on black
constexpr u8 MONOCHROME_MODE = 7;
}  // namespace

void cursor_read() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x03;  // cursor position and shape, page 0
  bios_call(0x10, &r, &r);
  screen_info &si = params().screen_info;
  si.orig_x = r.dl;
  si.orig_y = r.dh;
  // A start line past the end line, or bit 5, hides the cursor.
  bool hidden = (r.ch & 0x20) || (r.ch & 0x1f) > (r.cl & 0x1f);
  si.flags = static_cast<u8>((si.flags & ~1u) | (hidden ? 1 : 0));
}

void screen_params_read() {
  cursor_read();
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x0f;  // current mode and page
  bios_call(0x10, &r, &r);
  screen_info &si = params().screen_info;
  si.orig_video_mode = r.al & 0x7f;
  si.orig_video_page = r.bh;
  video.text_segment = si.orig_video_mode == MONOCHROME_MODE ? 0xb000 : 0xb800;

  si.orig_video_points = far_read16(0, BDA_CHAR_HEIGHT);
  u16 width = far_read16(0, BDA_COLUMNS);
  u16 height = video.display_adapter == ADAPTER_CGA ? 25 : far_read8(0, BDA_LAST_ROW) + 1;
  if (video.text_override_width) width = video.text_override_width;
  if (video.text_override_height) height = video.text_override_height;
  si.orig_video_cols = static_cast<u8>(width);
  si.orig_video_lines = static_cast<u8>(height);
}

void screen_save() {
  const screen_info &si = params().screen_info;
  auto &saved = video.saved_screen;
  saved = {si.orig_video_cols, si.orig_video_lines, si.orig_x, si.orig_y, 0};
  u32 cells = u32{saved.columns} * saved.lines;
  if (setup_heap_free() < static_cast<s32>((cells + 256) * 2)) return;
  auto *text = static_cast<u16 *>(setup_heap_alloc(cells * 2));
  saved.offset = near_offset(text);
  for (u32 i = 0; i < cells; i++) text[i] = far_read16(video.text_segment, static_cast<u16>(i * 2));
}

// Only the lines inside the text window are drawn: after a mode change the
// BIOS may describe a screen of up to 255 x 255 cells, which would reach
// past the window into the video BIOS and wrap round the text segment.
void screen_restore() {
  const auto &saved = video.saved_screen;
  if (!video.screen_restore_wanted || video.graphics_active || !saved.offset) return;
  const screen_info &si = params().screen_info;
  u32 columns = si.orig_video_cols, lines = si.orig_video_lines;
  u32 drawn = text_window_lines(columns, lines);
  const u16 *text = near_ptr<const u16>(saved.offset);
  for (u32 y = 0; y < drawn; y++) {
    for (u32 x = 0; x < columns; x++) {
      u16 cell = y < saved.lines && x < saved.columns ? text[y * saved.columns + x] : BLANK_CELL;
      far_write16(video.text_segment, static_cast<u16>((y * columns + x) * 2), cell);
    }
  }

  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x02;  // set the cursor, page 0
  r.dl = static_cast<u8>(saved.x < columns ? saved.x : columns - 1);
  r.dh = static_cast<u8>(saved.y < lines ? saved.y : lines - 1);
  bios_call(0x10, &r, nullptr);
  cursor_read();
}

}  // namespace boot::setup
