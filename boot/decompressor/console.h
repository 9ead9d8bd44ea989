// The decompressor's console (serial port and VGA text screen), its port-I/O
// table, and the ways it reports: warnings and fatal stops.
#pragma once
#include "boot/types.h"

namespace boot {

struct port_io_ops {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};
BOOT_ASM_VISIBLE port_io_ops port_io_table;

u8 native_io_in8(u16 port);
void native_io_out8(u8 value, u16 port);
void native_io_out16(u16 value, u16 port);

// Console state that the main routine sets (screen geometry and buffer).
BOOT_ASM_VISIBLE u32 serial_console_port;
struct text_screen {
  u32 columns;
  u32 lines;
  u32 crt_index_port;  // 0x3d4, or 0x3b4 for monochrome mode 7
  u64 buffer;          // 0xb8000, or 0xb0000 for mode 7
};
BOOT_ASM_VISIBLE text_screen console_screen;

void console_write(const char *text);
void console_write_number(u64 value, u32 base, int min_digits);
void console_write_hex64(u64 value);
void boot_warn(const char *message);
[[noreturn]] void boot_fatal(const char *message);
[[noreturn]] void boot_fatal_fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
void serial_console_setup();
void uart_setup(u16 port, int baud);
void serial_write_char(u8 ch);
void text_screen_scroll();

}  // namespace boot
