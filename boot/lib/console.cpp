// Text output to the serial console and the VGA text screen at once.
#include "lib/console.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "lib/lib.h"
#include "lib/low_memory.h"
#include "lib/uart.h"

namespace boot {

// Initialised data: both travel with the image's self-copy, and 0 (no port,
// no screen) must hold before the main routine sets them.
__attribute__((section(".data"))) u32 serial_console_port;
__attribute__((section(".data"))) text_screen console_screen;

namespace {

// CRT controller registers of the cursor position.
constexpr u8 crt_cursor_high = 14;
constexpr u8 crt_cursor_low = 15;

// The text buffer lies in the first MiB, which host tests stand in for.
u8 *screen_cell(u32 x, u32 y) { return low_memory(console_screen.buffer) + (y * console_screen.columns + x) * 2; }

void screen_write(const char *text) {
  u32 columns = console_screen.columns, lines = console_screen.lines;
  screen_info &cursor = active_boot_params->screen_info;
  // The loader's cursor may lie off a screen of this size; writing there
  // would land outside the text buffer.
  u32 x = cursor.orig_x < columns ? cursor.orig_x : columns - 1;
  u32 y = cursor.orig_y < lines ? cursor.orig_y : lines - 1;

  for (; *text; text++) {
    if (*text != '\n') {
      *screen_cell(x, y) = static_cast<u8>(*text);
      if (++x < columns) continue;
    }
    x = 0;
    if (y + 1 < lines) {
      y++;
    } else {
      text_screen_scroll();
    }
  }

  cursor.orig_x = static_cast<u8>(x);
  cursor.orig_y = static_cast<u8>(y);
  u32 pos = y * columns + x;
  u16 index = static_cast<u16>(console_screen.crt_index_port);
  port_io_table.write_byte(crt_cursor_high, index);
  port_io_table.write_byte(static_cast<u8>(pos >> 8), index + 1);
  port_io_table.write_byte(crt_cursor_low, index);
  port_io_table.write_byte(static_cast<u8>(pos), index + 1);
}

}  // namespace

void serial_write_char(u8 ch) { uart{port_io_table, static_cast<u16>(serial_console_port)}.send(ch); }

void text_screen_scroll() {
  u32 columns = console_screen.columns, lines = console_screen.lines;
  memmove(screen_cell(0, 0), screen_cell(0, 1), (lines - 1) * columns * 2);
  for (u32 x = 0; x < columns; x++) *screen_cell(x, lines - 1) = ' ';
}

void console_write(const char *text) {
  if (serial_console_port) {
    for (const char *p = text; *p; p++) {
      if (*p == '\n') serial_write_char('\r');
      serial_write_char(static_cast<u8>(*p));
    }
  }
  if (console_screen.columns && console_screen.lines) screen_write(text);
}

void console_write_number(u64 value, u32 base, int min_digits) {
  // Enough for 64 binary digits; a larger request is cut to what fits.
  char digits[80];
  constexpr int capacity = sizeof digits - 1;
  if (min_digits > capacity) min_digits = capacity;
  char *p = digits + capacity;
  *p = 0;
  int count = 0;
  do {
    u32 d = static_cast<u32>(value % base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
    count++;
  } while ((value || count < min_digits) && count < capacity);
  console_write(p);
}

void console_write_hex64(u64 value) { console_write_number(value, 16, 16); }

}  // namespace boot
