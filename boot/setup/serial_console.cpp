// The serial console the command line asks for, before any other output.
#include "lib/serial_options.h"
#include "lib/uart.h"
#include "setup/setup.h"

namespace boot::setup {

void setup_serial_console() {
  serial_request r;
  if (!serial_console_request(setup_cmdline_value, &r)) return;
  uart port{setup_port_io, r.port};
  port.program(r.keep_rate ? port.current_rate() : r.baud);
  setup_serial_port = r.port;
}

}  // namespace boot::setup
