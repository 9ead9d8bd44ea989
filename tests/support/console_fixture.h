// A console on the fake processor: a UART model behind the port trace, a
// small text screen at 0xb8000 of the stand-in for the first MiB, and a boot
// block with a command line.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "block_cmdline.h"
#include "boot/boot_params.h"
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "lib/console.h"
#include "lib/low_memory.h"

namespace console_test {

using boot::u16;
using boot::u32;
using boot::u8;
using boot::host::port_access;

// An 8250's registers as far as the console uses them. The line status
// answers "transmitter empty" unless a test says otherwise.
struct uart_model {
  u8 lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
  u8 lsr = 0x60;
  std::string sent;  // bytes written to the data register
  bool latch() const { return lcr & 0x80; }
  u32 divisor() const { return dll | dlm << 8; }
};

class console_fixture : public ::testing::Test {
 protected:
  static constexpr u32 columns = 10, lines = 4;
  static constexpr size_t guard = 64;
  static constexpr boot::u64 text_buffer = 0xb8000;
  static constexpr size_t low_memory_size = 0x100000;

  std::map<u16, uart_model> uarts;
  std::vector<u8> low = std::vector<u8>(low_memory_size);  // physical [0, 1 MiB)
  u8 *screen = &low[text_buffer];  // the cells, then a guard area
  boot::boot_params block{};
  std::string cmdline;

  void SetUp() override {
    boot::host::reset_fake_processor();
    boot::host_low_memory = low.data();
    boot::port_io_table = boot::port_io_ops{};
    boot::serial_console_port = 0;
    boot::console_screen = boot::text_screen{};
    boot::active_boot_params = &block;
    uarts.clear();
    for (u16 base : {0x3f8, 0x2f8, 0x3e8, 0x2e8}) uarts[base];
    auto &f = boot::host::fake();
    f.port_in = [this](u16 port, u8) -> u32 {
      uart_model *u = find(port);
      if (!u) return 0xff;
      switch (port & 7) {
        case 0: return u->latch() ? u->dll : 0;
        case 1: return u->latch() ? u->dlm : u->ier;
        case 3: return u->lcr;
        case 4: return u->mcr;
        case 5: return u->lsr;
      }
      return 0;
    };
    f.port_out = [this](u16 port, u32 value, u8) {
      uart_model *u = find(port);
      if (!u) return;
      u8 v = static_cast<u8>(value);
      switch (port & 7) {
        case 0: u->latch() ? void(u->dll = v) : void(u->sent += static_cast<char>(v)); break;
        case 1: u->latch() ? void(u->dlm = v) : void(u->ier = v); break;
        case 2: u->fcr = v; break;
        case 3: u->lcr = v; break;
        case 4: u->mcr = v; break;
      }
    };
  }

  void TearDown() override {
    boot::host_low_memory = nullptr;
    boot::active_boot_params = nullptr;
    boot::serial_console_port = 0;
    boot::console_screen = boot::text_screen{};
  }

  uart_model *find(u16 port) {
    auto it = uarts.find(static_cast<u16>(port & ~7));
    return it == uarts.end() ? nullptr : &it->second;
  }

  // A serial console on COM1 without going through its set-up.
  uart_model &serial_on() {
    boot::serial_console_port = 0x3f8;
    return uarts[0x3f8];
  }

  // A columns x lines screen of '.' cells with attribute 0x07, followed by a
  // guard area of 0xee bytes that must stay untouched.
  void screen_on(u8 x, u8 y) {
    std::fill_n(screen, columns * lines * 2 + guard, 0xee);
    for (u32 i = 0; i < columns * lines; i++) {
      screen[2 * i] = '.';
      screen[2 * i + 1] = 0x07;
    }
    boot::console_screen = {columns, lines, 0x3d4, text_buffer};
    block.screen_info.orig_x = x;
    block.screen_info.orig_y = y;
  }

  // The screen's rows as text (characters only).
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (u32 y = 0; y < lines; y++) {
      std::string row;
      for (u32 x = 0; x < columns; x++) row += static_cast<char>(screen[(y * columns + x) * 2]);
      out.push_back(row);
    }
    return out;
  }

  bool attributes_and_guard_intact() const {
    for (u32 i = 0; i < columns * lines; i++)
      if (screen[2 * i + 1] != 0x07) return false;
    for (size_t i = columns * lines * 2; i < columns * lines * 2 + guard; i++)
      if (screen[i] != 0xee) return false;
    return true;
  }

  void set_cmdline(const std::string &text) {
    cmdline = text;
    boot::test::set_cmdline_address(block, reinterpret_cast<boot::u64>(cmdline.c_str()));
  }
};

}  // namespace console_test
