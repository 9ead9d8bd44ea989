// An 8250-compatible UART's registers over a port-I/O table (read_byte and
// write_byte slots): the decompressor's table, or the 16-bit setup
// program's, which programs and feeds the same UART the same way.
#pragma once
#include "boot/processor.h"
#include "boot/types.h"

namespace boot {

template <class Io>
struct uart {
  enum reg : u16 {
    data = 0,              // divisor low while the latch is selected
    interrupt_enable = 1,  // divisor high while the latch is selected
    fifo_control = 2,
    line_control = 3,
    modem_control = 4,
    line_status = 5,
  };
  static constexpr reg divisor_low = data, divisor_high = interrupt_enable;
  static constexpr u8 lcr_8n1 = 0x03;
  static constexpr u8 lcr_divisor_latch = 0x80;
  static constexpr u8 mcr_dtr_rts = 0x03;
  static constexpr u8 lsr_transmit_empty = 0x20;
  // The divisor divides the UART's 1.8432 MHz clock by 16 x divisor.
  static constexpr int clock_rate = 115200;
  // A missing or stuck UART costs a bounded wait per character, never a hang.
  static constexpr u32 transmit_poll_limit = 65535;

  const Io &io;
  u16 base;

  u8 read(reg r) const { return io.read_byte(static_cast<u16>(base + r)); }
  void write(reg r, u8 value) const { io.write_byte(value, static_cast<u16>(base + r)); }

  // 8 data bits, no parity, one stop bit, no interrupts, no FIFO, DTR and
  // RTS on, at baud. The latch cannot express a rate above the clock rate,
  // and a rate of 0 or below names none: both run at the clock rate
  // (divisor 1), the nearest to any faster request and the rate PC firmware
  // leaves the port at.
  void program(int baud) const {
    write(line_control, lcr_8n1);
    write(interrupt_enable, 0);
    write(fifo_control, 0);
    write(modem_control, mcr_dtr_rts);
    if (baud <= 0 || baud > clock_rate) baud = clock_rate;
    int divisor = clock_rate / baud;
    u8 c = read(line_control);
    write(line_control, c | lcr_divisor_latch);
    write(divisor_low, static_cast<u8>(divisor));
    write(divisor_high, static_cast<u8>(divisor >> 8));
    write(line_control, c & ~lcr_divisor_latch);
  }

  // The rate the UART runs at, from its divisor latch; 0 when the divisor
  // is 0, which names no rate.
  int current_rate() const {
    u8 c = read(line_control);
    write(line_control, c | lcr_divisor_latch);
    // Two statements: the operands of | are unsequenced, and the latch is
    // read low byte first.
    u32 divisor = read(divisor_low);
    divisor |= read(divisor_high) << 8;
    write(line_control, c);
    return divisor ? clock_rate / static_cast<int>(divisor) : 0;
  }

  // Waits a bounded time for the transmitter, then sends ch either way.
  void send(u8 ch) const {
    for (u32 polls = 0; polls < transmit_poll_limit && !(read(line_status) & lsr_transmit_empty); polls++)
      cpu::pause();
    write(data, ch);
  }
};

template <class Io>
uart(const Io &, u16) -> uart<Io>;

}  // namespace boot
