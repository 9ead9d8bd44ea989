// Choosing the display mode: three drivers offer modes (VGA text modes set
// through the VGA registers, VESA BIOS Extension modes, and plain BIOS text
// modes found by trying them), the user may pick from a list, and the
// screen's text survives the change.
#pragma once
#include "setup/setup.h"

namespace boot::setup {

struct video_mode_entry {
  u16 number;  // as the user and vid_mode see it
  u16 width;   // characters, or pixels for graphics modes
  u16 height;
  u16 bpp;     // 0 for text modes
};

struct display_driver {
  int (*driver_set_mode)(const video_mode_entry *entry);  // 0 or -1
  int (*driver_probe)();                                  // the number of modes
  u8 scan_only;  // probed only when the user asks for a scan
  u16 range_first, range_count;  // numbers it takes without a list entry
};
constexpr unsigned DISPLAY_DRIVERS = 3;
extern const display_driver display_drivers[DISPLAY_DRIVERS];
enum : unsigned { VGA_DRIVER, VBE_DRIVER, BIOS_DRIVER };

// Mode numbers with a meaning of their own.
constexpr u16 VIDEO_NORMAL = 0xffff;   // 80x25 VGA
constexpr u16 VIDEO_EXTENDED = 0xfffe;  // 80x50 VGA
constexpr u16 VIDEO_ASK = 0xfffd;
constexpr u16 VIDEO_CURRENT = 0x0f04;  // leave the screen as it is
constexpr u16 VIDEO_VGA_80x25 = 0x0f00;
constexpr u16 VIDEO_VGA_8x8 = 0x0f01;
constexpr u16 VIDEO_RECOMPUTE = 0x8000;  // recompute the vertical display end
constexpr u16 VIDEO_FIRST_BIOS = 0x100;
constexpr u16 VIDEO_FIRST_VESA = 0x200;

enum : u8 { ADAPTER_CGA, ADAPTER_EGA, ADAPTER_VGA };

// Everything the video step keeps while it runs.
struct video_state {
  u8 display_adapter;
  u16 text_override_width, text_override_height;  // 0: take the BIOS's
  bool screen_restore_wanted;
  bool graphics_active;
  bool probed[2];  // by scan_only
  u16 text_segment;
  struct {
    u16 columns, lines, x, y;
    u32 offset;  // of the saved text on the heap, 0 when nothing was saved
  } saved_screen;
  const video_mode_entry *mode_list[DISPLAY_DRIVERS];
  u16 mode_count[DISPLAY_DRIVERS];
};
extern video_state video;

int video_mode_apply(u32 number);
void display_drivers_probe(int scan_only);
bool video_mode_known(u16 number);
u32 video_mode_prompt();
void video_mode_list_show();
const char *driver_name(unsigned driver);

void screen_params_read();
void cursor_read();
void screen_save();
void screen_restore();

bool key_waiting();
char key_read();
void keys_drain();
u8 rtc_second();
char key_read_timed();

// The VGA registers.
u16 vga_crtc_port();
u8 vga_crtc_read(u16 port, u8 index);
void vga_crtc_write(u16 port, u8 index, u8 value);
void vga_vertical_recompute();

int vga_driver_probe();
int vga_driver_set(const video_mode_entry *entry);
int vbe_driver_probe();
int vbe_driver_set(const video_mode_entry *entry);
void vbe_edid_read();
int bios_driver_probe();
int bios_driver_set(const video_mode_entry *entry);

// A list on the heap, one entry at a time while there is room.
struct mode_list_builder {
  video_mode_entry *first;
  u16 count;
  mode_list_builder();
  bool room() const;
  void add(u16 number, u16 width, u16 height, u16 bpp);
};

// BIOS data area.
constexpr u16 BDA_COLUMNS = 0x44a;       // u16
constexpr u16 BDA_LAST_ROW = 0x484;      // u8: rows - 1
constexpr u16 BDA_CHAR_HEIGHT = 0x485;   // u16

}  // namespace boot::setup
