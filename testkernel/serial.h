// COM1 output for the report, and the exit through QEMU's isa-debug-exit.
#pragma once
#include "boot/types.h"

namespace testkernel {

void serial_init();
void put(const char *s);
void put_hex(boot::u64 v);
void put_dec(boot::u64 v);
// The low `digits` hexadecimal digits of v, leading zeros kept, no prefix.
void put_hex_digits(boot::u64 v, int digits);
// Two hexadecimal digits a byte, in order.
void put_bytes(const boot::u8 *p, boot::u64 n);
// key=value line helpers.
void line_hex(const char *key, boot::u64 v);
void line_dec(const char *key, boot::u64 v);
void line_text(const char *key, const char *v);
[[noreturn]] void exit_qemu(bool pass);

}  // namespace testkernel
