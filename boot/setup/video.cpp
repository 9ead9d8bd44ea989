// The video step: which mode the loader or the user asks for, and which
// driver sets it.
#include "setup/video.h"

#include "lib/lib.h"

namespace boot::setup {

// Chooses and sets the video mode. video_select saves the screen, probes the drivers for their
// mode lists, then loops between video_mode_prompt and video_mode_apply until a mode takes, and
// reads the screen again. The global video holds the lists and counts, indexed like
// display_drivers, so the printed list and the lookup walk the same entries in the same order.
// Saved text and mode lists share the setup heap, which video_select resets only at its start.
video_state video;

// Each row gives the setter, the probe, whether only a scan runs the probe, and the range of mode
// numbers the driver takes unlisted. A count of 0 makes the first row's range empty.
const display_driver display_drivers[DISPLAY_DRIVERS] = {
    {vga_driver_set, vga_driver_probe, 0, 0, 0},
    {vbe_driver_set, vbe_driver_probe, 0, VIDEO_FIRST_VESA, 0x200},
    {bios_driver_set, bios_driver_probe, 1, VIDEO_FIRST_BIOS, 0x80},
};

namespace {

// What "scan" reads as in the prompt's base-16-and-more arithmetic.
constexpr u32 VIDEO_SCAN = 0x1ccb7;
constexpr unsigned MODE_INPUT_MAX = 4;

bool visible(const video_mode_entry &e) { return e.width && e.height; }

}  // namespace

const char *driver_name(unsigned driver) {
  static const char *const adapter_names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
  if (driver == VBE_DRIVER) return "VESA";
  if (driver == BIOS_DRIVER) return "BIOS";
  return adapter_names[video.display_adapter];
}

mode_list_builder::mode_list_builder() : count(0) {
  // The same rounding as in setup_heap_alloc, so first is where the first add puts its entry. The
  // list stays contiguous only while nothing else allocates between adds.
  setup_heap_next = (setup_heap_next + 1) & ~1u;
  first = near_ptr<video_mode_entry>(setup_heap_next);
}

bool mode_list_builder::room() const { return setup_heap_free() >= static_cast<s32>(sizeof(video_mode_entry)); }

void mode_list_builder::add(u16 number, u16 width, u16 height, u16 bpp) {
  auto *e = static_cast<video_mode_entry *>(setup_heap_alloc(sizeof(video_mode_entry)));
  *e = {number, width, height, bpp};
  count++;
}

void display_drivers_probe(int scan_only) {
  // Each pass runs once; a repeat would take heap for the same lists again.
  if (video.probed[scan_only]) return;
  video.probed[scan_only] = true;
  for (unsigned i = 0; i < DISPLAY_DRIVERS; i++)
    if (display_drivers[i].scan_only == scan_only) video.mode_count[i] = static_cast<u16>(display_drivers[i].driver_probe());
}

bool video_mode_known(u16 number) {
  for (unsigned i = 0; i < DISPLAY_DRIVERS; i++)
    for (unsigned j = 0; j < video.mode_count[i]; j++)
      if (video.mode_list[i][j].number == number) return true;
  return false;
}

// A list index counts the entries the list shows, so that the key printed
// for an entry selects it.
int video_mode_apply(u32 number) {
  if (number == VIDEO_CURRENT) return 0;
  if (number > 0xffff) return -1;
  if (number == VIDEO_NORMAL) number = VIDEO_VGA_80x25;
  if (number == VIDEO_EXTENDED) number = VIDEO_VGA_8x8;
  u16 m = number & ~VIDEO_RECOMPUTE;

  int result = -1;
  bool found = false;
  u16 index = 0;
  for (unsigned i = 0; i < DISPLAY_DRIVERS && !found; i++) {
    for (unsigned j = 0; j < video.mode_count[i]; j++) {
      const video_mode_entry &e = video.mode_list[i][j];
      // Matches a list index, a mode number or a size as height * 256 + width: 80x25 is 25 * 256 +
      // 80 = 0x1950. Heights above 255 go past 16 bits and never match by size.
      if ((visible(e) && m == index) || m == e.number || m == (e.height << 8) + e.width) {
        result = display_drivers[i].driver_set_mode(&e);
        found = true;
        break;
      }
      if (visible(e)) index++;
    }
  }
  for (unsigned i = 0; i < DISPLAY_DRIVERS && !found; i++) {
    const display_driver &d = display_drivers[i];
    // No list holds the number, but a driver may still accept it; it gets an entry with no size.
    if (m >= d.range_first && m < d.range_first + d.range_count) {
      const video_mode_entry any{m, 0, 0, 0};
      result = d.driver_set_mode(&any);
      found = true;
    }
  }
  if (result) return -1;
  if (number & VIDEO_RECOMPUTE) vga_vertical_recompute();
  return 0;
}

void video_mode_list_show() {
  unsigned total = 0;
  for (unsigned i = 0; i < DISPLAY_DRIVERS; i++) total += video.mode_count[i];
  unsigned columns = total > 19 ? 3 : 1;
  for (unsigned c = 0; c < columns; c++) setup_puts("Mode: Resolution:  Type: ");
  setup_putc('\n');

  char key = '0';
  unsigned column = 0;
  for (unsigned i = 0; i < DISPLAY_DRIVERS; i++) {
    for (unsigned j = 0; j < video.mode_count[i]; j++) {
      const video_mode_entry &e = video.mode_list[i][j];
      if (!visible(e)) continue;
      u16 id = e.number ? e.number : static_cast<u16>((e.height << 8) + e.width);
      char resolution[16];
      if (e.bpp)
        setup_sprintf(resolution, sizeof resolution, "%dx%d", e.height, e.bpp);
      else
        setup_sprintf(resolution, sizeof resolution, "%d", e.height);
      setup_printf("%c %03X %4dx%-7s %-6s", key, id, e.width, resolution, driver_name(i));
      if (++column == columns) {
        setup_putc('\n');
        column = 0;
      }
      // After 9 comes a, and after z a blank, which then stays: entries past the 36th show no key.
      key = key == '9' ? 'a' : key == 'z' || key == ' ' ? ' ' : static_cast<char>(key + 1);
    }
  }
  if (column) setup_putc('\n');
}

u32 video_mode_prompt() {
  setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  keys_drain();
  for (;;) {
    char key = key_read_timed();
    // Zero means 30 seconds without a key, but also a key with no character, such as a function
    // key.
    if (key == 0 || key == ' ') return VIDEO_CURRENT;
    if (key == '\r') break;
    setup_putc('\a');
  }

  for (;;) {
    video_mode_list_show();
    setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    char input[MODE_INPUT_MAX];
    unsigned n = 0;
    for (;;) {
      char c = key_read();
      if (c == '\r') break;
      if (c == '\b') {
        if (n) {
          n--;
          setup_puts("\b \b");
        }
      } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        if (n < MODE_INPUT_MAX) {
          input[n++] = c;
          setup_putc(c);
        }
      }
    }
    setup_putc('\n');
    if (!n) return VIDEO_CURRENT;

    u32 value = 0;
    for (unsigned i = 0; i < n; i++) {
      char c = static_cast<char>(input[i] | 0x20);
      // Letters count on past f: s, c, a, n are 28, 12, 10, 23, which makes 0x1ccb7, while b alone
      // gives 11 and so picks the entry shown with key b.
      value = value * 16 + static_cast<u32>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (value != VIDEO_SCAN) return value;
    display_drivers_probe(1);
  }
}

void video_select() {
  u32 mode = hdr().vid_mode;
  setup_heap_reset();
  if (!video.graphics_active) screen_params_read();
  // Saved before the probes so that the text gets heap room ahead of the mode lists.
  screen_save();
  display_drivers_probe(0);
  for (;;) {
    if (mode == VIDEO_ASK) mode = video_mode_prompt();
    if (!video_mode_apply(mode)) break;
    setup_printf("Undefined video mode number: %x\n", mode);
    mode = VIDEO_ASK;
  }
  hdr().vid_mode = static_cast<u16>(mode);
  vbe_edid_read();
  // The mode may have changed the screen's size, and screen_restore lays out its lines by the
  // fresh values.
  if (!video.graphics_active) screen_params_read();
  if (video.screen_restore_wanted) screen_restore();
}

}  // namespace boot::setup
