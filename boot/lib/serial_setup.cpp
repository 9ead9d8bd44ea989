// Programming the serial console from the command line's earlyprintk or
// console option.
#include "boot/types.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/serial_options.h"
#include "lib/uart.h"

namespace boot {

void uart_setup(u16 base, int baud) {
  uart{port_io_table, base}.program(baud);
  serial_console_port = base;
}

void serial_console_setup() {
  serial_request r;
  if (!serial_console_request(boot_option_value, &r)) return;
  uart port{port_io_table, r.port};
  uart_setup(r.port, r.keep_rate ? port.current_rate() : r.baud);
}

}  // namespace boot
