// What the boot code printed, read back from the serial port it writes to.
#pragma once
#include <initializer_list>
#include <string>

#include "cpu/fake_processor.h"
#include "lib/console.h"

namespace boot::test {

class console_capture {
 public:
  static constexpr u16 port = 0x3f8;
  // Construct after reset_fake_processor(): routes port I/O natively and
  // enables the serial console on a UART that is always ready.
  console_capture() {
    port_io_use_native();
    serial_console_port = port;
    console_screen = {};
  }
  ~console_capture() { serial_console_port = 0; }

  // Every byte sent, carriage returns included.
  static std::string raw() {
    std::string out;
    for (const auto &a : host::fake().port_trace)
      if (a.kind == host::port_access::out && a.port == port) out += (char)a.value;
    return out;
  }
  // The same, carriage returns left out.
  std::string text() const {
    std::string out;
    for (char c : raw())
      if (c != '\r') out += c;
    return out;
  }
  // The text boot_warn prints for each message, in order.
  static std::string warnings(std::initializer_list<std::string> messages) {
    std::string out;
    for (const auto &m : messages) out += "\n\n" + m + "\n\n";
    return out;
  }
};

}  // namespace boot::test
