// The BIOS driver: text modes the BIOS sets but does not list, found by
// trying each one (only when the user asks for a scan).
#include "setup/bios.h"
#include "setup/video.h"

namespace boot::setup {

namespace {

constexpr u16 ATTRIBUTE_INDEX = 0x3c0, ATTRIBUTE_READ = 0x3c1;
constexpr u16 GRAPHICS_INDEX = 0x3ce;
constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10, GRAPHICS_MISC = 0x06, CRTC_CURSOR_LOW = 0x0f;
constexpr u8 FIRST_SCANNED = 0x14, LAST_SCANNED = 0x7f;

u8 bios_mode_read() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x0f;
  bios_call(0x10, &r, &r);
  return r.al & 0x7f;
}

void bios_mode_set(u8 mode) {
  bios_regs r;
  bios_regs_init(&r);
  r.al = mode;  // AH = 0: set mode
  bios_call(0x10, &r, nullptr);
}

int bios_mode_switch(u8 mode) {
  bios_mode_set(mode);
  u8 now = bios_mode_read();
  video.screen_restore_wanted = true;
  if (now == mode) return 0;
  u8 before = params().screen_info.orig_video_mode;
  if (now != before) bios_mode_set(before);
  return -1;
}

// A text mode: attribute mode control and graphics miscellaneous both say
// alphanumeric. The attribute controller's flip-flop is reset (input status
// 1, at CRTC + 6) so the port takes an index.
bool looks_like_text(u16 crtc) {
  setup_port_io.read_byte(static_cast<u16>(crtc + 6));
  setup_port_io.write_byte(ATTRIBUTE_MODE_CONTROL, ATTRIBUTE_INDEX);
  if (setup_port_io.read_byte(ATTRIBUTE_READ) & 1) return false;
  setup_port_io.write_byte(GRAPHICS_MISC, GRAPHICS_INDEX);
  if (setup_port_io.read_byte(GRAPHICS_INDEX + 1) & 1) return false;
  return vga_crtc_read(crtc, CRTC_CURSOR_LOW) == 0;
}

}  // namespace

int bios_driver_probe() {
  if (video.display_adapter != ADAPTER_EGA && video.display_adapter != ADAPTER_VGA) return 0;
  u8 saved_mode = params().screen_info.orig_video_mode;
  u16 crtc = vga_crtc_port();
  mode_list_builder list;
  video.mode_list[BIOS_DRIVER] = list.first;
  for (u32 mode = FIRST_SCANNED; mode <= LAST_SCANNED; mode++) {
    if (!list.room()) break;
    u16 number = static_cast<u16>(VIDEO_FIRST_BIOS + mode);
    if (video_mode_known(number) || bios_mode_switch(static_cast<u8>(mode)) || !looks_like_text(crtc)) continue;
    list.add(number, far_read16(0, BDA_COLUMNS), static_cast<u16>(far_read8(0, BDA_LAST_ROW) + 1), 0);
  }
  bios_mode_switch(saved_mode);
  return list.count;
}

int bios_driver_set(const video_mode_entry *entry) { return bios_mode_switch(static_cast<u8>(entry->number)); }

}  // namespace boot::setup
