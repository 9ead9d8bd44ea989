// Output: the BIOS teletype, and the serial console when the command line
// asked for one.
#include "lib/uart.h"
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

u16 setup_serial_port;

namespace {
// Room for any line the program prints, on the 1 KiB of stack a loader may
// leave it; longer output is cut.
constexpr u32 printf_buffer_size = 160;
}  // namespace

void setup_putc(char ch) {
  if (ch == '\n') setup_putc('\r');
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x0e;  // teletype output
  r.al = static_cast<u8>(ch);
  r.bx = 0x0007;  // page 0, light grey
  r.cx = 1;
  bios_call(0x10, &r, nullptr);
  if (setup_serial_port) uart{setup_port_io, setup_serial_port}.send(static_cast<u8>(ch));
}

void setup_puts(const char *s) {
  while (*s) setup_putc(*s++);
}

int setup_printf(const char *format, ...) {
  char buffer[printf_buffer_size];
  va_list args;
  va_start(args, format);
  int n = setup_vsprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  setup_puts(buffer);
  return n;
}

int setup_sprintf(char *buffer, u32 size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = setup_vsprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace boot::setup
