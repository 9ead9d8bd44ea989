// The video step: mode numbers, the drivers' lists, the menu and its keys,
// the VBE description of a frame buffer, and the screen kept across a change.
#include <algorithm>

#include "setup_fixture.h"

namespace setup_test {
namespace {

constexpr u32 TEXT = 0xb8000;
constexpr u16 ATTR_TEXT = 0x0007, ATTR_GRAPHICS = 0x009b;  // supported, BIOS output / colour, graphics, LFB

struct video_step : machine {
  host::display display;
  host::keyboard keyboard;

  void SetUp() override {
    machine::SetUp();
    display = {};
    keyboard = {};
    setup_heap_end = 0xfbf0;  // as QEMU's loader leaves it
    // A screen of text: row r, column c holds the letter 'a' + r.
    for (u32 r = 0; r < 25; r++)
      for (u32 c = 0; c < 80; c++) bios().write<u16>(TEXT + (r * 80 + c) * 2, static_cast<u16>(0x0700 | ('a' + r)));
    display.cursor_x = 5;
    display.cursor_y = 24;
  }
  void start(u16 vid_mode) {
    hdr().vid_mode = vid_mode;
    display.install();
    keyboard.install();
  }
  void vbe_modes(unsigned n) {
    for (unsigned i = 0; i < n; i++)
      display.vbe_modes.push_back({static_cast<u16>(0x100 + i), ATTR_GRAPHICS, static_cast<u16>(640 + i), 480, 32, 6,
                                   1, 0xfd000000, 2560});
  }
  void keys(const std::string &k) { keyboard.typed.assign(k.begin(), k.end()); }
  const screen_info &si() { return params().screen_info; }
  u16 cell(u32 row, u32 column, u32 columns = 80) { return bios().read<u16>(TEXT + (row * columns + column) * 2); }
};

TEST_F(video_step, normal_sets_80x25_through_mode_3_and_keeps_the_number) {
  start(VIDEO_NORMAL);
  video_select();
  EXPECT_EQ(display.mode_sets, std::vector<u8>{3});
  EXPECT_EQ(hdr().vid_mode, VIDEO_NORMAL);
  EXPECT_EQ(si().orig_video_isVGA, 1);
  EXPECT_EQ(si().orig_video_cols, 80);
  EXPECT_EQ(si().orig_video_lines, 25);
  EXPECT_EQ(si().orig_video_mode, 3);
  // The text is drawn again and the cursor put back.
  EXPECT_EQ(cell(24, 79), 0x0700 | 'y');
  EXPECT_EQ(display.cursor_x, 5);
  EXPECT_EQ(display.cursor_y, 24);
}

// A cursor the old screen had beyond the new one's edge goes to that edge.
TEST_F(video_step, the_cursor_comes_back_inside_the_new_screen) {
  struct {
    u8 x, y, new_x, new_y;
  } cases[] = {{5, 24, 5, 24}, {5, 40, 5, 24}, {90, 3, 79, 3}, {79, 25, 79, 24}};
  for (const auto &c : cases) {
    SetUp();
    display.cursor_x = c.x;
    display.cursor_y = c.y;
    start(VIDEO_NORMAL);
    video_select();
    EXPECT_EQ(display.cursor_x, c.new_x) << int{c.x} << "," << int{c.y};
    EXPECT_EQ(display.cursor_y, c.new_y) << int{c.x} << "," << int{c.y};
    EXPECT_EQ(si().orig_x, c.new_x);
    EXPECT_EQ(si().orig_y, c.new_y);
  }
}

TEST_F(video_step, current_changes_nothing_and_draws_nothing) {
  start(VIDEO_CURRENT);
  bios().write<u16>(TEXT, 0x1234);
  video_select();
  EXPECT_TRUE(display.mode_sets.empty());
  EXPECT_EQ(bios().read<u16>(TEXT), 0x1234);
  EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT);
}

// The first reading comes before the probe has found the adapter, so it
// says 25 lines whatever the BIOS data area holds, and at most 25 rows are
// kept; the reading after the change takes the probed adapter's word.
TEST_F(video_step, the_first_reading_takes_25_lines_the_second_the_bios_data) {
  display.modes[3] = {80, 50};
  display.char_height = 8;
  start(VIDEO_CURRENT);
  video_select();
  EXPECT_EQ(video.saved_screen.lines, 25);
  EXPECT_EQ(si().orig_video_lines, 50);
}

// The cursor counts as hidden when bit 5 of its start line is set or its
// start lies below its end; bit 7 of the BIOS's mode says only that the
// screen was kept, and is not part of the mode.
TEST_F(video_step, the_bios_screen_description) {
  struct {
    u8 start, end;
    bool kept_screen;
    bool hidden;
  } cases[] = {
      {6, 7, false, false}, {7, 7, false, false}, {8, 7, false, true},
      {0x26, 7, false, true},  // bit 5
      {0x46, 7, false, false}, // bit 6 says nothing
      {6, 7, true, false},
  };
  for (const auto &c : cases) {
    SetUp();
    display.cursor_start = c.start;
    display.cursor_end = c.end;
    display.kept_screen = c.kept_screen;
    start(VIDEO_CURRENT);
    video_select();
    EXPECT_EQ(si().flags & 1, c.hidden ? 1 : 0) << std::hex << int{c.start};
    EXPECT_EQ(si().orig_video_mode, 3);
    EXPECT_EQ(video.text_segment, 0xb800);
  }
}

TEST_F(video_step, extended_loads_the_8x8_font_for_50_lines) {
  start(VIDEO_EXTENDED);
  video_select();
  EXPECT_EQ(display.font_calls, std::vector<u16>{0x1112});
  EXPECT_EQ(si().orig_video_lines, 50);
  EXPECT_EQ(display.cursor_start, 6);
  EXPECT_EQ(display.cursor_end, 7);
  EXPECT_EQ(hdr().vid_mode, VIDEO_EXTENDED);
}

// Each VGA text mode: mode 3 set afresh (twice for 350 scan lines, which
// the BIOS applies at the next mode set), the font, and for the 480-line
// modes the timing and the display end. The BIOS's own row count follows
// the font over the mode's scan lines; the block takes the table's.
TEST_F(video_step, each_vga_mode_its_bios_calls_and_registers) {
  struct {
    u16 number;
    std::vector<u8> mode_sets;
    std::vector<u16> font_calls;
    u16 bios_rows, lines, points;
    u8 display_end;  // CRTC 0x12 after the 480-line timing; 0: no timing
  } cases[] = {
      {0x0f00, {3}, {}, 25, 25, 16, 0},
      {0x0f01, {3}, {0x1112}, 50, 50, 8, 0},
      {0x0f02, {3, 3}, {0x1112}, 43, 43, 8, 0},
      {0x0f03, {3}, {0x1111}, 28, 28, 14, 0},
      {0x0f05, {3}, {}, 25, 30, 16, 0xdf},         // 480 lines end at 479
      {0x0f06, {3}, {0x1111}, 28, 34, 14, 0xdb},   // 34 rows of 14 end at 475
      {0x0f07, {3}, {0x1112}, 50, 60, 8, 0xdf},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.number);
    SetUp();
    start(c.number);
    video_select();
    EXPECT_EQ(display.mode_sets, c.mode_sets);
    EXPECT_EQ(display.font_calls, c.font_calls);
    EXPECT_EQ(bios().memory[0x484] + 1, c.bios_rows);
    EXPECT_EQ(si().orig_video_lines, c.lines);
    EXPECT_EQ(si().orig_video_points, c.points);
    if (!c.display_end) {
      EXPECT_TRUE(display.crtc.empty());
      EXPECT_EQ(display.misc_output, 0x67);
      continue;
    }
    EXPECT_EQ(display.crtc[0x06], 0x0b);
    EXPECT_EQ(display.crtc[0x10], 0xea);
    EXPECT_EQ(display.crtc[0x11], 0x0c);
    EXPECT_EQ(display.crtc[0x15], 0xe7);
    EXPECT_EQ(display.crtc[0x16], 0x04);
    EXPECT_EQ(display.crtc[0x07], 0x3e);  // bit 8 of the display end in the overflow, bit 9 clear
    EXPECT_EQ(display.crtc[0x12], c.display_end);
    EXPECT_EQ(display.misc_output, (0x67 & 0x0d) | 0xe2);
  }
}

// A monochrome screen stays in mode 7, and its text is kept and drawn
// again at 0xb0000, not in the colour window; also when mode 7 was set
// keeping the screen, which the BIOS reports in bit 7 of the mode.
TEST_F(video_step, a_monochrome_screen_keeps_mode_7_and_its_window) {
  constexpr u32 MONO = 0xb0000;
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "set keeping the screen" : "set afresh");
    SetUp();
    display.mode = 7;
    display.kept_screen = kept;
    for (u32 i = 0; i < 80 * 25; i++) bios().write<u16>(MONO + i * 2, static_cast<u16>(0x0700 | ('A' + i / 80)));
    start(VIDEO_NORMAL);
    const std::vector<u8> colour(&bios().memory[TEXT], &bios().memory[TEXT + 0x8000]);
    video_select();
    EXPECT_EQ(display.mode_sets, std::vector<u8>{7});
    EXPECT_EQ(si().orig_video_mode, 7);
    EXPECT_EQ(video.text_segment, 0xb000);
    EXPECT_EQ(bios().read<u16>(MONO), 0x0700 | 'A');
    EXPECT_EQ(bios().read<u16>(MONO + (24 * 80 + 79) * 2), 0x0700 | 'Y');
    EXPECT_TRUE(std::equal(colour.begin(), colour.end(), &bios().memory[TEXT]));
  }
}

// Bit 15: after the mode, the vertical display end follows the font.
TEST_F(video_step, bit_15_recomputes_the_display_end) {
  start(0x8f01);
  display.crtc[0x11] = 0x8e;
  display.crtc[0x07] = 0xff;
  video_select();
  u32 end = 50 * 8 - 1;
  EXPECT_EQ(display.crtc[0x11], 0x0e);  // write protection off
  EXPECT_EQ(display.crtc[0x12], end & 0xff);
  EXPECT_EQ(display.crtc[0x07], (0xff & 0xbd) | ((end >> 7) & 2) | ((end >> 3) & 0x40));
  EXPECT_EQ(hdr().vid_mode, 0x8f01);
}

// The adapter the BIOS reports decides the VGA driver's name and list. Only
// EGA and VGA registers tell a text mode from a graphics one, so only they
// get a scan of the BIOS's modes.
TEST_F(video_step, the_adapter_decides_the_vga_list) {
  struct {
    host::display::adapter_kind adapter;
    const char *name;
    u16 modes;
    u8 is_vga;
    u16 ega_bx;
    u16 scanned;
  } cases[] = {
      {host::display::cga, "CGA/MDA/HGC", 1, 0, 0x0010, 0},  // BL comes back 0x10: no EGA BIOS
      {host::display::ega, "EGA", 2, 0, 0x0003, 1},
      {host::display::vga, "VGA", 7, 1, 0x0003, 1},
  };
  for (const auto &c : cases) {
    SetUp();
    display.adapter = c.adapter;
    display.modes[0x54] = {132, 43};
    start(VIDEO_CURRENT);
    video_select();
    EXPECT_STREQ(driver_name(VGA_DRIVER), c.name);
    EXPECT_EQ(video.mode_count[VGA_DRIVER], c.modes) << c.name;
    EXPECT_EQ(si().orig_video_isVGA, c.is_vga) << c.name;
    EXPECT_EQ(si().orig_video_ega_bx, c.ega_bx) << c.name;
    display_drivers_probe(1);
    EXPECT_EQ(video.mode_count[BIOS_DRIVER], c.scanned) << c.name;
    EXPECT_EQ(display.mode_sets.empty(), !c.scanned) << c.name;
  }
}

// A number names an entry three ways: its place among the listed entries,
// its own number, or (rows << 8) + columns.
TEST_F(video_step, numbers_name_entries_by_index_number_or_resolution) {
  struct {
    u32 number;
    u16 lines;
    u16 points;   // the font the mode loaded
    u16 vbe_set;  // 0: none
  } cases[] = {
      {0, 25, 16, 0},       {1, 50, 8, 0},        {6, 60, 8, 0},        {0x0f03, 28, 14, 0},
      {0x3250, 50, 8, 0},   {0x2b50, 43, 8, 0},   {7, 25, 16, 0x10b},
      // 264 columns: a sum, where the bits of the columns and of the shifted rows meet.
      {(25 << 8) + 264, 25, 16, 0x10b},
  };
  for (const auto &c : cases) {
    SetUp();
    display.vbe_modes = {{0x10b, ATTR_TEXT, 264, 25}};
    start(static_cast<u16>(c.number));
    video_select();
    EXPECT_EQ(si().orig_video_lines, c.lines) << std::hex << c.number;
    EXPECT_EQ(si().orig_video_points, c.points) << std::hex << c.number;
    EXPECT_EQ(hdr().vid_mode, c.number) << std::hex << c.number;
    EXPECT_EQ(display.vbe_sets, c.vbe_set ? std::vector<u16>{c.vbe_set} : std::vector<u16>{}) << std::hex << c.number;
    // Every text mode, VGA's or VESA's, gets the text back, row by row.
    EXPECT_EQ(cell(0, 0), 0x0700 | 'a') << std::hex << c.number;
    EXPECT_EQ(cell(1, 0, si().orig_video_cols), 0x0700 | 'b') << std::hex << c.number;
  }
}

// A number no list holds goes to the driver whose range takes it: BIOS
// modes 0x100-0x17f, VBE modes 0x200-0x3ff; one past a range is no one's,
// and no driver is asked to set it.
TEST_F(video_step, the_drivers_ranges_begin_and_end_where_they_say) {
  struct {
    u16 number;
    u16 lines;  // 0: undefined
  } cases[] = {{0x100, 26}, {0x17f, 30}, {0x180, 0}, {0x200, 50}, {0x3ff, 40}, {0x400, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.number);
    SetUp();
    display.modes[0x00] = {80, 26};
    display.modes[0x7f] = {80, 30};
    display.vbe_modes = {{0x000, ATTR_TEXT, 100, 50}, {0x1ff, ATTR_TEXT, 100, 40}};
    for (auto &m : display.vbe_modes) m.listed = false;
    start(c.number);
    keys(" ");
    video_select();
    EXPECT_EQ(hdr().vid_mode, c.lines ? c.number : VIDEO_CURRENT);
    if (c.lines) {
      EXPECT_EQ(si().orig_video_lines, c.lines);
      continue;
    }
    EXPECT_TRUE(display.mode_sets.empty());
    for (const auto &call : bios().calls) EXPECT_FALSE(call.interrupt == 0x10 && call.in.ax == 0x4f01 && call.in.cx > 0x1ff);
  }
}

TEST_F(video_step, the_menu_lists_every_entry_with_its_key) {
  vbe_modes(1);
  display.vbe_modes.push_back({0x109, ATTR_TEXT, 132, 25});
  start(VIDEO_ASK);
  keys("\r\r");
  video_select();
  EXPECT_EQ(screen(),
            "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
            "Mode: Resolution:  Type: \r\n"
            "0 F00   80x25      VGA   \r\n"
            "1 F01   80x50      VGA   \r\n"
            "2 F02   80x43      VGA   \r\n"
            "3 F03   80x28      VGA   \r\n"
            "4 F05   80x30      VGA   \r\n"
            "5 F06   80x34      VGA   \r\n"
            "6 F07   80x60      VGA   \r\n"
            "7 300  640x480x32  VESA  \r\n"
            "8 309  132x25      VESA  \r\n"
            "Enter a video mode or \"scan\" to scan for additional modes: \r\n");
  EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT);  // no input keeps the mode
}

// An entry the BIOS gave no height is neither listed nor counted: the key
// printed for the next one is the index that selects it.
TEST_F(video_step, an_entry_without_a_size_gets_no_key_and_no_index) {
  display.vbe_modes = {{0x108, ATTR_TEXT, 80, 0}, {0x109, ATTR_TEXT, 132, 25},
                       {0x10a, ATTR_GRAPHICS, 4096, 65535, 32, 6, 1}};
  start(VIDEO_ASK);
  keys("\r7\r");
  video_select();
  std::string s = screen();
  EXPECT_EQ(s.find("308"), std::string::npos);
  EXPECT_NE(s.find("7 309  132x25      VESA  \r\n8 30A 4096x65535x32 VESA  \r\n"), std::string::npos) << s;
  EXPECT_EQ(display.vbe_sets, std::vector<u16>{0x109});
}

// The keys run 0-9, then a-z, then blanks.
TEST_F(video_step, more_than_19_entries_go_in_three_columns) {
  struct {
    unsigned vbe;  // besides the 7 VGA entries
    bool three;
    const char *last;  // the last entry and the end of its row
  } cases[] = {
      {12, false, "i 30B  651x480x32  VESA  \r\n"},  // 19 in one column: 19 rows
      {14, true, "k 30D  653x480x32  VESA  \r\n"},   // 21 in rows of three end with a full row
      {30, true, "  31D  669x480x32  VESA  \r\n"},   // the 37th comes after z
  };
  for (const auto &c : cases) {
    SetUp();
    vbe_modes(c.vbe);
    start(VIDEO_ASK);
    keys("\r\r");
    video_select();
    std::string s = screen();
    EXPECT_EQ(s.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n") !=
                  std::string::npos,
              c.three);
    EXPECT_NE(s.find(c.last), std::string::npos) << s;
  }
}

TEST_F(video_step, keys_at_the_prompt) {
  struct {
    const char *keys;
    u16 lines;
    u32 vid_mode;
    const char *echo;
  } cases[] = {
      {"\r6\r", 60, 6, "6"},                  // the seventh listed entry
      {"\r0f01\r", 50, 0x0f01, "0f01"},       // its number
      {"\r0F011\r", 50, 0x0f01, "0F01"},      // a fifth character is ignored
      {"\r2\b1\r", 50, 1, "2\b \b1"},        // backspace takes the last one back
      {"\r\b-1\r", 50, 1, "1"},               // nothing to take back; other keys ignored
      {"x\r1\r", 50, 1, "1"},                 // a key but ENTER or SPACE at the first prompt rings
      {" ", 25, VIDEO_CURRENT, ""},           // SPACE keeps the mode
  };
  for (const auto &c : cases) {
    SetUp();
    start(VIDEO_ASK);
    keys(c.keys);
    video_select();
    EXPECT_EQ(si().orig_video_lines, c.lines) << c.keys;
    EXPECT_EQ(hdr().vid_mode, c.vid_mode) << c.keys;
    std::string s = screen();
    std::string prompt = "additional modes: ";
    if (*c.echo) { EXPECT_EQ(s.substr(s.find(prompt) + prompt.size()), std::string(c.echo) + "\r\n") << c.keys; }
    EXPECT_EQ(s.find('\a') != std::string::npos, c.keys[0] == 'x') << c.keys;
  }
}

TEST_F(video_step, the_index_a_is_the_eleventh_entry) {
  vbe_modes(5);
  start(VIDEO_ASK);
  keys("\ra\r");
  video_select();
  EXPECT_EQ(display.vbe_sets, std::vector<u16>{0x4103});  // VGA has 7, so the fourth VESA entry
  EXPECT_EQ(si().lfb_width, 643);
}

TEST_F(video_step, thirty_seconds_without_a_key_keep_the_mode) {
  start(VIDEO_ASK);
  keyboard.reads_per_second = 3;
  video_select();
  EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT);
  EXPECT_TRUE(display.mode_sets.empty());
  EXPECT_GE(keyboard.clock_reads, 30u * 3);
  EXPECT_LE(keyboard.clock_reads, 31u * 3 + 1);
}

TEST_F(video_step, an_undefined_number_is_said_and_asked_again) {
  start(0x1234);
  keys(" ");
  video_select();
  EXPECT_EQ(screen().find("Undefined video mode number: 1234\r\nPress <ENTER>"), 0u);
  EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT);
}

// Letters past f make values beyond 16 bits: undefined, not cut to a
// number that would select something.
TEST_F(video_step, a_typed_value_beyond_16_bits_is_undefined) {
  start(VIDEO_ASK);
  keys("\rg000\r ");
  video_select();
  EXPECT_NE(screen().find("g000\r\nUndefined video mode number: 10000\r\nPress <ENTER>"), std::string::npos);
  EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT);
  EXPECT_TRUE(display.mode_sets.empty());
}

// "scan" tries the BIOS's modes 0x14 to 0x7f and lists the text modes that
// stick and are not listed already.
TEST_F(video_step, a_scan_adds_the_bios_text_modes) {
  display.modes[0x54] = {132, 43};
  display.modes[0x55] = {132, 25};
  display.modes[0x13] = {40, 25, true};
  display.modes[0x6a] = {100, 37, true};  // graphics: not a text mode
  start(VIDEO_ASK);
  keys("\rscan\r8\r");
  video_select();
  std::string s = screen();
  EXPECT_NE(s.find("7 154  132x43      BIOS  \r\n8 155  132x25      BIOS  \r\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("16A"), std::string::npos);
  EXPECT_EQ(si().orig_video_mode, 0x55);
  EXPECT_EQ(si().orig_video_cols, 132);
  EXPECT_EQ(hdr().vid_mode, 8);
  // The probe tried every mode from 0x14 and went back to mode 3 after. A
  // mode that does not stick where the screen is still in mode 3 needs no
  // switch back: only those after 0x55 and 0x6a stuck, and the end of the
  // probe, set mode 3 again.
  EXPECT_EQ(display.mode_sets.front(), 0x14);
  EXPECT_EQ(std::count(display.mode_sets.begin(), display.mode_sets.end(), 3), 3);
}

TEST_F(video_step, vbe_lists_text_and_linear_graphics_modes_only) {
  display.vbe_modes = {
      {0x100, ATTR_TEXT, 132, 60},
      {0x101, ATTR_TEXT | 0x10, 640, 480},                 // graphics bit set: not text
      {0x102, ATTR_GRAPHICS, 800, 600, 16, 6, 1},
      {0x103, ATTR_GRAPHICS, 800, 600, 8, 4, 1},
      {0x104, ATTR_GRAPHICS, 800, 600, 4, 3, 4},            // planar
      {0x105, ATTR_GRAPHICS & ~0x80, 1024, 768, 32, 6, 1},  // no linear frame buffer
      {0x106, ATTR_GRAPHICS, 1024, 768, 16, 6, 2},          // two planes
      {0x1ff, ATTR_TEXT, 80, 60},
      {0x200, ATTR_TEXT, 80, 61},                           // beyond VBE's numbers
  };
  start(VIDEO_CURRENT);
  video_select();
  ASSERT_EQ(video.mode_count[VBE_DRIVER], 4);
  const video_mode_entry *l = video.mode_list[VBE_DRIVER];
  EXPECT_EQ(l[0].number, 0x300);
  EXPECT_EQ(l[0].bpp, 0);
  EXPECT_EQ(l[1].number, 0x302);
  EXPECT_EQ(l[1].bpp, 16);
  EXPECT_EQ(l[2].number, 0x303);
  EXPECT_EQ(l[3].number, 0x3ff);
}

// A mode is set only when the BIOS describes it (function 01h), the
// description says text or linear graphics, and the BIOS sets it (02h);
// otherwise the number is undefined and nothing is described. These BIOSes
// fill the description even when they fail.
TEST_F(video_step, a_vbe_mode_the_bios_does_not_describe_or_set_is_undefined) {
  struct {
    const char *what;
    u16 attributes, info_status, set_status;
    u16 listed;
    unsigned set_calls;
  } cases[] = {
      {"description failed", ATTR_GRAPHICS, 0x014f, 0x004f, 0, 0},
      {"set failed", ATTR_GRAPHICS, 0x004f, 0x024f, 1, 1},
      {"graphics without a linear frame buffer", ATTR_GRAPHICS & ~0x80, 0x004f, 0x004f, 0, 0},
      {"no BIOS text output", 0x0001, 0x004f, 0x004f, 0, 0},
  };
  for (const auto &c : cases) {
    SetUp();
    display.vbe_modes = {{0x112, c.attributes, 640, 480, 32, 6, 1, 0xfd000000, 2560}};
    display.vbe_modes[0].info_status = c.info_status;
    display.vbe_modes[0].set_status = c.set_status;
    start(0x312);
    keys(" ");
    video_select();
    EXPECT_EQ(screen().find("Undefined video mode number: 312\r\n"), 0u) << c.what;
    EXPECT_EQ(video.mode_count[VBE_DRIVER], c.listed) << c.what;
    EXPECT_EQ(bios().count(0x10, 0x4f02), c.set_calls) << c.what;
    EXPECT_FALSE(video.graphics_active) << c.what;
    EXPECT_EQ(si().orig_video_isVGA, 1) << c.what;
    EXPECT_EQ(si().lfb_width, 0) << c.what;
    EXPECT_EQ(hdr().vid_mode, VIDEO_CURRENT) << c.what;
  }
}

// A list without its end mark is read to its segment's end, not round it.
TEST_F(video_step, an_unterminated_vbe_list_stops_at_its_segments_end) {
  vbe_modes(2);
  display.vbe_list_ends = false;
  start(VIDEO_CURRENT);
  video_select();
  EXPECT_EQ(video.mode_count[VBE_DRIVER], 2);
}

TEST_F(video_step, a_vbe_graphics_mode_describes_its_frame_buffer) {
  struct {
    u8 bpp, model;
    u32 capabilities;
    u8 sizes;
  } cases[] = {
      {32, 6, 0, 8},  // direct colour: the BIOS's own fields
      {8, 4, 0, 6},   // palette, no switchable DAC: 6 bits
      {8, 4, 1, 8},   // the DAC switched to 8 bits
  };
  for (const auto &c : cases) {
    SetUp();
    display.vbe_capabilities = c.capabilities;
    display.vbe_modes = {{0x112, ATTR_GRAPHICS, 640, 480, c.bpp, c.model, 1, 0xfd000000, 2560,
                          {8, 16, 8, 8, 8, 0, 8, 24}}};
    start(0x312);
    video_select();
    EXPECT_EQ(display.vbe_sets, std::vector<u16>{0x4112});
    EXPECT_EQ(si().orig_video_isVGA, 0x23);
    EXPECT_EQ(si().lfb_width, 640);
    EXPECT_EQ(si().lfb_height, 480);
    EXPECT_EQ(si().lfb_depth, c.bpp);
    EXPECT_EQ(si().lfb_base, 0xfd000000u);
    EXPECT_EQ(si().lfb_linelength, 2560);
    EXPECT_EQ(si().lfb_size, 256u);
    EXPECT_EQ(si().pages, 3);
    EXPECT_EQ(si().vesa_attributes, ATTR_GRAPHICS);
    EXPECT_EQ(si().vesapm_seg, 0xc000);
    EXPECT_EQ(si().vesapm_off, 0x1234);
    EXPECT_EQ(si().red_size, c.sizes);
    EXPECT_EQ(si().blue_size, c.sizes);
    EXPECT_EQ(si().red_pos, c.bpp > 8 ? 16 : 0);
    EXPECT_TRUE(video.graphics_active);
    EXPECT_EQ(hdr().vid_mode, 0x312);
  }
}

// Modes from VBE 1.2 on, EDID from 2.0 on when the capability call
// answers, else the fill.
TEST_F(video_step, the_vbe_version_decides_the_list_and_the_edid) {
  struct {
    u16 version;
    bool capability;
    u16 modes;
    u8 edid;
    unsigned edid_calls;
  } cases[] = {
      {0x0101, true, 0, 0x13, 0},
      {0x0102, true, 2, 0x13, 0},
      {0x0200, true, 2, 0xed, 2},
      {0x0300, false, 2, 0x13, 1},  // the read would still have written
  };
  for (const auto &c : cases) {
    SetUp();
    vbe_modes(2);
    display.vbe_version = c.version;
    display.edid_capability = c.capability;
    start(VIDEO_CURRENT);
    video_select();
    EXPECT_EQ(video.mode_count[VBE_DRIVER], c.modes) << std::hex << c.version;
    for (u8 b : params().edid_info) ASSERT_EQ(b, c.edid) << std::hex << c.version;
    EXPECT_EQ(bios().count(0x10, 0x4f15), c.edid_calls) << std::hex << c.version;
  }
}

// After the change the BIOS may describe up to 255 x 255 cells (about
// 127 KiB); the text is drawn again only on the lines that fit the 32 KiB
// window, and nothing from 0xa0000 to 1 MiB outside the window (the other
// adapter's window, the video BIOS) is written. The block still says what
// the BIOS said.
TEST_F(video_step, the_screen_drawn_again_stays_inside_the_text_window) {
  struct {
    u8 mode, columns, rows;
    u32 drawn;  // lines drawn again
  } cases[] = {
      {0x55, 80, 25, 25},   {0x55, 255, 255, 64}, {7, 255, 255, 64},   {0x55, 128, 128, 128},
      {0x55, 129, 128, 127}, {0x55, 80, 255, 204}, {0x55, 0, 25, 25}, {0x55, 80, 0, 0},
      {0x55, 145, 255, 112},  // one line more would pass the window by one cell
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.columns} << "x" << int{c.rows} << " mode " << std::hex << int{c.mode});
    SetUp();
    display.vbe = false;  // its mode list lies in the video BIOS's area
    display.modes[c.mode] = {c.columns, c.rows};
    start(static_cast<u16>(VIDEO_FIRST_BIOS + c.mode));
    const std::vector<u8> before = bios().memory;
    video_select();
    ASSERT_EQ(si().orig_video_mode, c.mode);
    EXPECT_EQ(si().orig_video_cols, c.columns);
    EXPECT_EQ(si().orig_video_lines, c.rows);

    u32 window = c.mode == 7 ? 0xb0000 : TEXT, drawn_end = window + u32{c.columns} * c.drawn * 2;
    size_t touched = 0;
    for (u32 at = 0xa0000; at < 0x100000; at++)
      if ((at < window || at >= window + 0x8000) && bios().memory[at] != before[at]) touched++;
    EXPECT_EQ(touched, 0u);
    if (drawn_end > window) {
      u16 last = bios().read<u16>(drawn_end - 2);
      EXPECT_EQ(last, c.columns <= 80 && c.drawn <= 25 ? 0x0700 | ('a' + c.drawn - 1) : 0x0720);
      EXPECT_EQ(bios().read<u16>(window), 0x0700 | 'a');
    }
  }
}

// Where the new screen is wider or taller than the kept text, the rest is
// blanked, also on a BIOS that leaves the text memory as it was.
TEST_F(video_step, what_the_kept_text_does_not_cover_is_blanked) {
  struct {
    u8 columns, rows;
  } cases[] = {{132, 25}, {80, 43}, {132, 43}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.columns} << "x" << int{c.rows});
    SetUp();
    for (u32 i = 80 * 25; i < 0x4000; i++) bios().write<u16>(TEXT + i * 2, 0x4e58);
    display.mode_set_clears = false;
    display.modes[0x55] = {c.columns, c.rows};
    start(VIDEO_FIRST_BIOS + 0x55);
    video_select();
    ASSERT_EQ(si().orig_video_cols, c.columns);
    ASSERT_EQ(si().orig_video_lines, c.rows);
    for (u32 y = 0; y < c.rows; y++)
      for (u32 x = 0; x < c.columns; x++)
        ASSERT_EQ(cell(y, x, c.columns), y < 25 && x < 80 ? 0x0700 | ('a' + y) : 0x0720) << y << "," << x;
  }
}

// Without a heap from the loader: nothing saved, no VESA list; the VGA
// modes still work. The text is kept only with room for it and 256 cells
// more, two bytes each.
TEST_F(video_step, without_room_no_text_is_kept_and_without_a_heap_no_vesa_list_built) {
  constexpr u32 need = (80 * 25 + 256) * 2;
  struct {
    u32 heap_end;
    bool saved;
  } cases[] = {{SETUP_END, false}, {SETUP_END + need - 2, false}, {SETUP_END + need, true}};
  for (const auto &c : cases) {
    SetUp();
    vbe_modes(3);
    setup_heap_end = c.heap_end;
    start(VIDEO_EXTENDED);
    video_select();
    EXPECT_EQ(video.saved_screen.offset != 0, c.saved) << std::hex << c.heap_end;
    EXPECT_EQ(video.mode_count[VBE_DRIVER], c.heap_end > SETUP_END ? 3 : 0) << std::hex << c.heap_end;
    EXPECT_EQ(si().orig_video_lines, 50);
    // Drawn back, or as the mode set left it.
    EXPECT_EQ(cell(0, 0), c.saved ? 0x0700 | 'a' : 0x0720) << std::hex << c.heap_end;
  }
}

}  // namespace
}  // namespace setup_test
