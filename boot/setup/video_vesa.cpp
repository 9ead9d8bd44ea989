// The VESA BIOS Extension driver: the BIOS's text modes and its linear
// frame-buffer graphics modes, and the monitor's EDID.
#include "lib/lib.h"
#include "setup/bios.h"
#include "setup/video.h"

namespace boot::setup {

namespace {

// Asks the BIOS through interrupt 10h, functions 4fxxh, what it can display, and turns the answers
// into list entries, a set mode and boot parameters. The probe fills the controller buffer, which
// the setter and the EDID reader consult later, so it has to run before them. The mode buffer
// holds one mode at a time: a new query overwrites it, and probe and setter read it through
// references straight afterwards. Listed numbers are the BIOS's own plus 0x200, which the setter
// takes off again.
constexpr u16 VBE_OK = 0x004f;
constexpr u32 VBE_SIGNATURE = 0x41534556;  // "VESA"
constexpr u16 VBE_LINEAR_FRAME_BUFFER = 0x4000;
constexpr u8 VIDEO_TYPE_VESA_FRAME_BUFFER = 0x23;

// Mode attributes: supported, BIOS text output, graphics; colour, linear
// frame buffer.
constexpr u16 ATTR_TEXT_MASK = 0x15, ATTR_TEXT = 0x05;
constexpr u16 ATTR_GRAPHICS = 0x99;
constexpr u8 MODEL_PACKED_PIXEL = 4, MODEL_DIRECT_COLOUR = 6;

// Controller information (function 00h) and mode information (01h).
struct vbe_controller {
  u32 signature;
  u16 version;
  u32 oem_string;
  u32 capabilities;  // bit 0: the DAC can switch to 8 bits
  u16 mode_list_offset, mode_list_segment;
  u16 total_memory;  // 64 KiB units
} __attribute__((packed));
// Packing matters: version ends at offset 6, and natural alignment would move oem_string to 8 and
// shift the later fields away from where the BIOS writes them.
static_assert(__builtin_offsetof(vbe_controller, capabilities) == 0x0a &&
              __builtin_offsetof(vbe_controller, mode_list_offset) == 0x0e &&
              __builtin_offsetof(vbe_controller, total_memory) == 0x12);

struct vbe_mode {
  u16 attributes;
  u8 window_a, window_b;
  u16 granularity, window_size, segment_a, segment_b;
  u32 window_function;
  u16 bytes_per_line;
  u16 width, height;
  u8 char_width, char_height, planes, bpp, banks, memory_model, bank_size, image_pages, reserved;
  u8 colour_fields[8];  // red size, position, green, blue, reserved
  u8 direct_colour_info;
  u32 frame_buffer;
} __attribute__((packed));
static_assert(__builtin_offsetof(vbe_mode, bytes_per_line) == 0x10 && __builtin_offsetof(vbe_mode, width) == 0x12 &&
              __builtin_offsetof(vbe_mode, planes) == 0x18 && __builtin_offsetof(vbe_mode, bpp) == 0x19 &&
              __builtin_offsetof(vbe_mode, memory_model) == 0x1b && __builtin_offsetof(vbe_mode, image_pages) == 0x1d &&
              __builtin_offsetof(vbe_mode, colour_fields) == 0x1f && __builtin_offsetof(vbe_mode, frame_buffer) == 0x28);

vbe_controller &controller() { return *reinterpret_cast<vbe_controller *>(buffers().vbe_controller_info); }
vbe_mode &mode_info() { return *reinterpret_cast<vbe_mode *>(buffers().vbe_mode_info); }

// Bits 0 and 2 must be set and bit 4 clear. Attributes 0x07 mask to 0x05 and count as text; 0x9b
// masks to 0x11 and does not, but it contains all of 0x99 and so passes is_graphics.
bool is_text(u16 attributes) { return (attributes & ATTR_TEXT_MASK) == ATTR_TEXT; }
bool is_graphics(u16 attributes) { return (attributes & ATTR_GRAPHICS) == ATTR_GRAPHICS; }

// Function 01h into the mode-information buffer.
bool mode_info_read(u16 vbe_number) {
  // Clearing first keeps the previous mode's values from showing through in fields the BIOS leaves
  // unwritten.
  memset(buffers().vbe_mode_info, 0, sizeof buffers().vbe_mode_info);
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x4f01;
  r.cx = vbe_number;
  r.edi = near_offset(buffers().vbe_mode_info);
  bios_call(0x10, &r, &r);
  return r.ax == VBE_OK;
}

}  // namespace

int vbe_driver_probe() {
  mode_list_builder list;
  video.mode_list[VBE_DRIVER] = list.first;

  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x4f00;
  r.edi = near_offset(buffers().vbe_controller_info);
  bios_call(0x10, &r, &r);
  const vbe_controller &c = controller();
  // 0x0102 is the lowest version accepted. A refusal returns 0 modes, with mode_list already
  // pointing at the empty list.
  if (r.ax != VBE_OK || c.signature != VBE_SIGNATURE || c.version <= 0x0101) return 0;

  // The list lies wherever the BIOS put it; it ends at 0xffff, and it is
  // not read past its segment's end whatever it holds.
  u16 segment = c.mode_list_segment;
  // The 32-bit counter steps from 0xfffe to 0x10000 and ends the loop, where a 16-bit one would
  // wrap to 0 and go on.
  for (u32 at = c.mode_list_offset; at <= 0xfffe; at += 2) {
    u16 number = far_read16(segment, static_cast<u16>(at));
    if (number == 0xffff || !list.room()) break;
    // Skipping numbers from 0x200 up keeps listed entries between 0x200 and 0x3ff; BIOS mode 0x103
    // becomes 0x303.
    if (number >= VIDEO_FIRST_VESA || !mode_info_read(number)) continue;
    const vbe_mode &m = mode_info();
    if (is_text(m.attributes))
      list.add(static_cast<u16>(number + VIDEO_FIRST_VESA), m.width, m.height, 0);
    else if (is_graphics(m.attributes) &&
             (m.memory_model == MODEL_PACKED_PIXEL || m.memory_model == MODEL_DIRECT_COLOUR) && m.planes == 1)
      list.add(static_cast<u16>(number + VIDEO_FIRST_VESA), m.width, m.height, m.bpp);
  }
  return list.count;
}

int vbe_driver_set(const video_mode_entry *entry) {
  u16 number = static_cast<u16>(entry->number - VIDEO_FIRST_VESA);
  if (!mode_info_read(number)) return -1;
  const vbe_mode &m = mode_info();
  bool graphics;
  if (is_text(m.attributes)) {
    graphics = false;
  } else if (is_graphics(m.attributes)) {
    graphics = true;
    // Bit 14 asks for the linear frame buffer, so mode 0x103 is requested as 0x4103.
    number |= VBE_LINEAR_FRAME_BUFFER;
  } else {
    return -1;
  }

  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x4f02;
  r.bx = number;
  bios_call(0x10, &r, &r);
  if (r.ax != VBE_OK) return -1;

  // Shared state changes only from here on, so the -1 returns above leave it as it was.
  video.graphics_active = graphics;
  if (!graphics) {
    video.text_override_width = entry->width;
    video.text_override_height = entry->height;
    video.screen_restore_wanted = true;
    return 0;
  }

  screen_info &si = params().screen_info;
  si.orig_video_isVGA = VIDEO_TYPE_VESA_FRAME_BUFFER;
  si.vesa_attributes = m.attributes;
  si.lfb_linelength = m.bytes_per_line;
  si.lfb_width = m.width;
  si.lfb_height = m.height;
  si.lfb_depth = m.bpp;
  si.pages = m.image_pages;
  si.lfb_base = m.frame_buffer;
  // One copy fills eight bytes from red_size on, so screen_info must keep its size and position
  // fields adjacent and in the BIOS's order.
  memcpy(&si.red_size, m.colour_fields, sizeof m.colour_fields);
  si.lfb_size = controller().total_memory;

  if (si.lfb_depth <= 8) {
    // Palette modes: the colour sizes are the DAC's width.
    u8 dac_bits = 6;
    if (controller().capabilities & 1) {
      bios_regs_init(&r);
      r.ax = 0x4f08;  // DAC width to 8 bits
      r.bh = 8;
      bios_call(0x10, &r, &r);
      // The BIOS reports the width it really set in BH; without the switch the DAC stays at 6
      // bits.
      if (r.ax == VBE_OK) dac_bits = r.bh;
    }
    si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac_bits;
    si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
  }

  bios_regs_init(&r);
  r.ax = 0x4f0a;  // the protected-mode interface
  bios_call(0x10, &r, &r);
  if (r.ax == VBE_OK) {
    si.vesapm_seg = r.es;
    si.vesapm_off = r.di;
  }
  return 0;
}

void vbe_edid_read() {
  boot_params &bp = params();
  memset(bp.edid_info, 0x13, sizeof bp.edid_info);
  // The version is the one the probe's 4f00h call left in the buffer. On this and the next early
  // return edid_info keeps the fill pattern.
  if (controller().version < 0x0200) return;
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x4f15;  // display data channel: capabilities
  r.es = 0;
  bios_call(0x10, &r, &r);
  if (r.ax != VBE_OK) return;
  bios_regs_init(&r);
  r.ax = 0x4f15;
  r.bx = 1;  // read EDID block 0
  r.edi = near_offset(bp.edid_info);
  bios_call(0x10, &r, nullptr);
}

}  // namespace boot::setup
