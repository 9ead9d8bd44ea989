// Devices behind the fake BIOS, as the setup program meets them: the
// keyboard and clock services the video menu waits on, the disks of the EDD
// services, and a display adapter with its BIOS (modes, cursor, fonts, the
// VESA BIOS Extension) and the VGA registers the setup program programs.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "bios/fake_bios.h"

namespace boot::host {

// INT 16h (keys queued by the test; reading one that is not there is a test
// error, where a real BIOS would wait for ever) and INT 1Ah's clock, whose
// second advances every `reads_per_second` readings. Keys in `buffer` wait
// there from the start; `typed` ones arrive once the program reads the
// clock, that is, once it waits for the user.
struct keyboard {
  std::deque<char> buffer, typed;
  u8 shift_flags = 0;
  unsigned reads_per_second = 1;
  unsigned clock_reads = 0;
  std::optional<u16> typematic;  // BX of the last AX = 0305h: delay in BH, rate in BL
  void install();
};

// A BIOS hard disk: EDD version and interface bits (version 0: no EDD), its
// legacy geometry, its bytes per sector and its first sector.
struct disk {
  u8 edd_version = 0x30;
  u16 interface_support = 0x0007;
  u16 cylinders = 1024, heads = 16, sectors = 63;
  u16 bytes_per_sector = 512;
  // false: a BIOS without the extensions that leaves carry clear and BX as
  // it was, so only the missing 0xaa55 tells.
  bool extensions_signature = true;
  bool geometry = true;  // function 08h answers
  bool readable = true;  // function 02h answers
  std::vector<u8> first_sector = std::vector<u8>(512);
  void sign(u32 mbr_signature, bool boot_flag);
};
struct disks {
  std::vector<disk> drives;  // 0x80, 0x81, ...
  std::vector<u32> read_buffers;  // the linear address of every sector read
  void install();
};

struct vbe_mode_description {
  u16 number;
  u16 attributes;
  u16 width, height;
  u8 bpp = 0, memory_model = 0, planes = 1;
  u32 frame_buffer = 0;
  u16 bytes_per_line = 0;
  u8 colour_fields[8] = {};
  bool listed = true;  // in the controller's mode list
  // What functions 01h and 02h answer for it; 01h fills the buffer either
  // way, as BIOSes that fail late do.
  u16 info_status = 0x004f, set_status = 0x004f;
};

struct bios_text_mode {
  u8 columns, rows;
  bool graphics = false;  // the attribute controller reports graphics
};

struct display {
  enum adapter_kind { cga, ega, vga } adapter = vga;
  u8 mode = 3;
  bool kept_screen = false;  // the last mode set had bit 7: AH = 0Fh reports it in AL
  u8 cursor_x = 0, cursor_y = 0, cursor_start = 6, cursor_end = 7;
  u16 scan_lines = 400;  // of the next text mode set
  u16 mode_scan_lines = 400;  // of the mode set last: the fonts divide these
  u8 char_height = 16;
  bool mode_set_clears = true;  // false: a mode set leaves the text memory as it was
  std::map<u8, bios_text_mode> modes = {{3, {80, 25}}, {7, {80, 25}}};
  std::vector<u8> mode_sets;  // every AH = 00h, in order
  std::vector<u16> font_calls;  // every AX = 11xxh
  // VBE.
  bool vbe = true;
  u16 vbe_version = 0x0300;
  u32 vbe_capabilities = 0;  // bit 0: switchable DAC
  u16 vbe_memory = 256;      // 64 KiB units
  std::vector<vbe_mode_description> vbe_modes;
  bool vbe_list_ends = true;  // false: the list runs on with mode 0x200 to its segment's end
  std::vector<u16> vbe_sets;
  u16 vesapm_segment = 0xc000, vesapm_offset = 0x1234;
  bool edid = true;
  bool edid_capability = true;  // false: the capability call fails, the read still writes
  std::vector<u8> edid_block = std::vector<u8>(128, 0xed);
  bool edid_read = false;
  // The VGA registers the setup program writes.
  std::map<u8, u8> crtc;
  u8 misc_output = 0x67;
  std::vector<std::pair<u16, u8>> vga_writes;  // port and value, excluding the CRTC pairs
  void install();
  void bda_update();
  static constexpr u16 MODE_LIST_SEGMENT = 0xc000, MODE_LIST_OFFSET = 0x2000;
};

}  // namespace boot::host
