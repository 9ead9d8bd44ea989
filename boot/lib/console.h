// The boot console (serial port and VGA text screen) that the decompressor
// writes and every stage's warnings and fatal stops reach, its port-I/O
// table, and the ways it reports: warnings and fatal stops.
#pragma once
#include "boot/types.h"

namespace boot {

u8 native_io_in8(u16 port);
void native_io_out8(u8 value, u16 port);
void native_io_out16(u16 value, u16 port);

// One slot of the port-I/O table: a plain function pointer in memory (a TDX
// guest stores its own operations there), called like one. An empty slot
// calls the native operation, so code that runs before the main routine
// fills the table (or on roads that never fill it) cannot call through a
// null pointer. The table cannot be filled by a static initialiser: the
// image runs wherever it is loaded and copies itself, and it carries no
// dynamic relocations, so an address stored at build time would be wrong.
template <class Op, Op *native>
class port_io_slot {
 public:
  constexpr port_io_slot(Op *op = nullptr) : op_(op) {}
  port_io_slot &operator=(Op *op) {
    op_ = op;
    return *this;
  }
  Op *get() const { return op_ ? op_ : native; }
  template <class... Args>
  auto operator()(Args... args) const {
    return get()(args...);
  }

 private:
  Op *op_;
};

struct port_io_ops {
  port_io_slot<u8(u16 port), native_io_in8> read_byte;
  port_io_slot<void(u8 value, u16 port), native_io_out8> write_byte;
  port_io_slot<void(u16 value, u16 port), native_io_out16> write_word;
};
static_assert(sizeof(port_io_ops) == 24, "three u64 function pointers");
static_assert(offsetof(port_io_ops, read_byte) == 0 && offsetof(port_io_ops, write_byte) == 8 &&
                  offsetof(port_io_ops, write_word) == 16,
              "slots in the order read_byte, write_byte, write_word");
BOOT_ASM_VISIBLE port_io_ops port_io_table;

// The main routine's fill: the native operations, before the TDX binding.
void port_io_use_native();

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
