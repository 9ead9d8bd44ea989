// An 8250-compatible UART's registers, reached through the port-I/O table.
#pragma once
#include "decompressor/console.h"

namespace boot {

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

  u16 base;

  u8 read(reg r) const { return port_io_table.read_byte(static_cast<u16>(base + r)); }
  void write(reg r, u8 value) const { port_io_table.write_byte(value, static_cast<u16>(base + r)); }
};

}  // namespace boot
