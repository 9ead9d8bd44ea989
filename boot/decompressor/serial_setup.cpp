// Programming the serial console from the command line's earlyprintk or
// console option.
#include "boot/types.h"
#include "decompressor/cmdline.h"
#include "decompressor/lib.h"
#include "decompressor/uart.h"

namespace boot {

namespace {

constexpr u16 ttys0_port = 0x3f8;
constexpr u16 ttys1_port = 0x2f8;
// earlyprintk's rate when its value names none.
constexpr int earlyprintk_default_baud = 9600;

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// earlyprintk=serial[,0xPORT|,ttySn][,baud] or =ttySn[,baud].
void setup_from_earlyprintk() {
  // Zeroed so that an index stepping past a short value reads terminators.
  char arg[32] = {};
  if (boot_option_value("earlyprintk", arg, sizeof arg) <= 0) return;

  u64 port = 0;
  int i = 0;
  bool port_given = false;
  if (starts_with(arg, "serial")) {
    port = ttys0_port;
    i = 6;
    if (arg[i] == ',') {
      i = 7;
      if (starts_with(arg + i, "0x")) {
        char *end;
        u64 number = parse_uint_prefix(arg + i, &end, 16);
        if (number && end > arg + i) {
          port = number;
          i = static_cast<int>(end - arg);
        }
        port_given = true;
      }
    }
  } else {
    i = arg[0] == ',' ? 1 : 0;
  }
  if (!port_given && starts_with(arg + i, "ttyS")) {
    port = arg[i + 4] == '1' ? ttys1_port : ttys0_port;
    i += 5;
  }
  if (arg[i] == ',') i++;

  char *end;
  int baud = static_cast<int>(parse_uint_prefix(arg + i, &end, 0));
  if (!baud || end == arg + i) baud = earlyprintk_default_baud;
  if (port) uart_setup(static_cast<u16>(port), baud);
}

// console=uart8250,io,PORT[,baud] or uart,io,PORT[,baud]; without a rate the
// UART keeps the one it runs at.
void setup_from_console() {
  char arg[64] = {};
  if (boot_option_value("console", arg, sizeof arg) <= 0) return;
  const char *p;
  if (starts_with(arg, "uart8250,io,"))
    p = arg + 12;
  else if (starts_with(arg, "uart,io,"))
    p = arg + 8;
  else
    return;

  char *end;
  u64 port_number = parse_uint_prefix(p, &end, 0);
  if (!port_number) return;
  uart port{static_cast<u16>(port_number)};

  int baud;
  if (*end == ',') {
    baud = static_cast<int>(parse_uint_prefix(end + 1, nullptr, 0));
  } else {
    u8 c = port.read(uart::line_control);
    port.write(uart::line_control, c | uart::lcr_divisor_latch);
    // Two statements: the operands of | are unsequenced, and the latch is
    // read low byte first.
    u32 divisor = port.read(uart::divisor_low);
    divisor |= port.read(uart::divisor_high) << 8;
    port.write(uart::line_control, c);
    // A divisor of 0 names no rate: uart_setup picks its fallback.
    baud = divisor ? uart::clock_rate / static_cast<int>(divisor) : 0;
  }
  uart_setup(port.base, baud);
}

}  // namespace

void uart_setup(u16 base, int baud) {
  uart port{base};
  port.write(uart::line_control, uart::lcr_8n1);
  port.write(uart::interrupt_enable, 0);
  port.write(uart::fifo_control, 0);
  port.write(uart::modem_control, uart::mcr_dtr_rts);

  // The divisor latch cannot express a rate above the clock rate, and a rate
  // of 0 or below names none: both run at the clock rate (divisor 1), the
  // nearest to any faster request and the rate PC firmware leaves the port at.
  if (baud <= 0 || baud > uart::clock_rate) baud = uart::clock_rate;
  int divisor = uart::clock_rate / baud;

  u8 c = port.read(uart::line_control);
  port.write(uart::line_control, c | uart::lcr_divisor_latch);
  port.write(uart::divisor_low, static_cast<u8>(divisor));
  port.write(uart::divisor_high, static_cast<u8>(divisor >> 8));
  port.write(uart::line_control, c & ~uart::lcr_divisor_latch);
  serial_console_port = base;
}

void serial_console_setup() {
  setup_from_earlyprintk();
  if (!serial_console_port) setup_from_console();
}

}  // namespace boot
