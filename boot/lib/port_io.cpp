// The native port operations and the table through which the decompressor
// reaches every port (a TDX guest replaces its slots with hypercalls).
#include "lib/console.h"

#include "boot/processor.h"

namespace boot {

// Initialised data: empty slots already mean "native", and the table travels
// with the image's self-copy.
__attribute__((section(".data"))) port_io_ops port_io_table;

u8 native_io_in8(u16 port) { return cpu::in8(port); }
void native_io_out8(u8 value, u16 port) { cpu::out8(value, port); }
void native_io_out16(u16 value, u16 port) { cpu::out16(value, port); }

void port_io_use_native() {
  port_io_table.read_byte = native_io_in8;
  port_io_table.write_byte = native_io_out8;
  port_io_table.write_word = native_io_out16;
}

}  // namespace boot
