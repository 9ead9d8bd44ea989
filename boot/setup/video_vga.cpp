// The VGA driver: text modes of 25 to 60 lines, set through the BIOS's font
// services and the CRT controller.
#include "setup/bios.h"
#include "setup/video.h"

namespace boot::setup {

namespace {

// Finds out which adapter is present, offers a fixed table of text modes for it, and builds the
// chosen one from a freshly set BIOS mode by changing font, scan-line count or CRTC timing. Rows
// are scan lines divided by character height: 480 lines give 60 rows of 8. The sizes the setter
// leaves in the shared video state tell vga_vertical_recompute how many rows to show.
constexpr u16 MISC_OUTPUT_READ = 0x3cc, MISC_OUTPUT_WRITE = 0x3c2;
constexpr u8 CRTC_OVERFLOW = 0x07, CRTC_VSYNC_END = 0x11, CRTC_DISPLAY_END = 0x12;

const video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
// 0x0f01 means the 8x8 font on both adapters: 43 rows on the EGA's 350 lines, 50 on the VGA's 400.
const video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

void video_bios(u16 ax, u16 bx = 0, u16 cx = 0) {
  bios_regs r;
  bios_regs_init(&r);
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  bios_call(0x10, &r, nullptr);
}

void vga_font_8x8() {
  video_bios(0x1112);        // load the 8x8 character set
  video_bios(0x1200, 0x20);  // its print-screen routine
  video_bios(0x1201, 0x34);  // cursor emulation off
  // CH = 6 and CL = 7 put the cursor on the bottom two lines of the 8-line cell.
  video_bios(0x0100, 0, 0x0607);
}

void vga_font_8x14() {
  video_bios(0x1111);  // load the 8x14 character set
  video_bios(0x1201, 0x34);
  video_bios(0x0100, 0, 0x0b0c);
}

// 480 scan lines at the 60 Hz timing.
void vga_timing_480() {
  // Register 0x11 goes first: its new value has bit 7 clear, which lifts the write protection
  // before 0x06 and 0x07 are written.
  static const u8 timing[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                 {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  u16 port = vga_crtc_port();
  for (const auto &t : timing) vga_crtc_write(port, t[0], t[1]);
  u8 misc = setup_port_io.read_byte(MISC_OUTPUT_READ);
  // Bits 0, 2 and 3 survive. Bit 0 selects the CRTC's address, so port stays valid.
  setup_port_io.write_byte(static_cast<u8>((misc & 0x0d) | 0xe2), MISC_OUTPUT_WRITE);
}

void vga_display_end(u32 lines) {
  u32 end = lines - 1;
  u16 port = vga_crtc_port();
  // For 480 lines end is 479, or 0x1df: 0xdf goes to the display-end register, and bit 8 lands in
  // overflow bit 1, giving 0x3e. Bit 9 would land in bit 6.
  vga_crtc_write(port, CRTC_OVERFLOW, static_cast<u8>(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
  vga_crtc_write(port, CRTC_DISPLAY_END, static_cast<u8>(end));
}

}  // namespace

u16 vga_crtc_port() { return setup_port_io.read_byte(MISC_OUTPUT_READ) & 1 ? 0x3d4 : 0x3b4; }

u8 vga_crtc_read(u16 port, u8 index) {
  setup_port_io.write_byte(index, port);
  return setup_port_io.read_byte(static_cast<u16>(port + 1));
}

void vga_crtc_write(u16 port, u8 index, u8 value) {
  // The low byte reaches the index port and the high byte the data port after it, so one word
  // write does both.
  setup_port_io.write_word(static_cast<u16>((value << 8) | index), port);
}

void vga_vertical_recompute() {
  u32 height = far_read8(0, BDA_CHAR_HEIGHT);
  u32 lines = video.text_override_height ? video.text_override_height : far_read8(0, BDA_LAST_ROW) + 1u;
  u32 end = lines * height - 1;
  u16 port = vga_crtc_port();
  // Bit 7 of the vertical-sync end register write-protects registers 0-7.
  vga_crtc_write(port, CRTC_VSYNC_END, vga_crtc_read(port, CRTC_VSYNC_END) & 0x7f);
  vga_crtc_write(port, CRTC_DISPLAY_END, static_cast<u8>(end));
  u8 overflow = vga_crtc_read(port, CRTC_OVERFLOW);
  // 0xbd clears just bits 1 and 6, the two that carry bits 8 and 9 of end; the other overflow bits
  // belong to the current timing.
  vga_crtc_write(port, CRTC_OVERFLOW,
                 static_cast<u8>((overflow & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
}

int vga_driver_probe() {
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x1200;  // EGA information
  r.bl = 0x10;
  bios_call(0x10, &r, &r);
  params().screen_info.orig_video_ega_bx = r.bx;
  // BL comes back unchanged from a BIOS that lacks this call, which means an adapter older than
  // the EGA.
  if (r.bl == 0x10) {
    video.display_adapter = ADAPTER_CGA;
  } else {
    bios_regs_init(&r);
    r.ax = 0x1a00;  // display combination: VGA only
    bios_call(0x10, &r, &r);
    if (r.al == 0x1a) {
      video.display_adapter = ADAPTER_VGA;
      params().screen_info.orig_video_isVGA = 1;
    } else {
      video.display_adapter = ADAPTER_EGA;
    }
  }
  switch (video.display_adapter) {
    case ADAPTER_CGA: video.mode_list[VGA_DRIVER] = cga_modes; return 1;
    case ADAPTER_EGA: video.mode_list[VGA_DRIVER] = ega_modes; return 2;
    default: video.mode_list[VGA_DRIVER] = vga_modes; return 7;
  }
}

int vga_driver_set(const video_mode_entry *entry) {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x0f;
  bios_call(0x10, &r, &r);
  // Monochrome mode 7 stays monochrome; anything else becomes colour text mode 3. For 0x0f00 this
  // is already the whole job, so the switch has no case for it.
  video_bios((r.al & 0x7f) == 7 ? 0x0007 : 0x0003);  // a fresh text mode

  video.screen_restore_wanted = true;
  video.text_override_width = entry->width;
  video.text_override_height = entry->height;

  switch (entry->number) {
    case 0x0f01: vga_font_8x8(); break;
    case 0x0f02:
      video_bios(0x1201, 0x30);  // 350 scan lines
      // The scan-line choice takes effect at the next mode set, and that set reloads the font, so
      // the 8x8 font must come after it.
      video_bios(0x0003);
      vga_font_8x8();
      break;
    case 0x0f03: vga_font_8x14(); break;
    case 0x0f05:
      vga_timing_480();
      vga_display_end(480);
      break;
    case 0x0f06:
      vga_timing_480();
      vga_font_8x14();
      vga_display_end(476);
      break;
    case 0x0f07:
      vga_timing_480();
      vga_font_8x8();
      vga_display_end(480);
      break;
  }
  return 0;
}

}  // namespace boot::setup
