/*
 * Sends the report as text over a polled serial port and ends the run through a second I/O port.
 * The number and line helpers build their digits in stack buffers and pass them to put, which
 * feeds put_char one byte at a time. serial_init has to come before the first put, because it sets
 * the speed and frame format.
 */
#include "serial.h"

namespace testkernel {
namespace {

constexpr boot::u16 com1 = 0x3f8;
constexpr boot::u16 debug_exit_port = 0xf4;

void outb(boot::u8 v, boot::u16 port) { asm volatile("outb %b0, %w1" ::"a"(v), "Nd"(port)); }
boot::u8 inb(boot::u16 port) {
  boot::u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}

void put_char(char c) {
  // Bit 0x20 of the line status register says the transmitter can take a byte. The bounded wait
  // means a port that never reports ready slows the output but cannot hang it.
  for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
  }
  outb((boot::u8)c, com1);
}

}  // namespace

// Init text, like a kernel's: run once at start.
__attribute__((section(".init.text"))) void serial_init() {
  outb(0x00, com1 + 1);  // no interrupts
  outb(0x80, com1 + 3);  // divisor latch
  outb(0x01, com1 + 0);  // 115200 baud
  outb(0x00, com1 + 1);
  outb(0x03, com1 + 3);  // 8N1
  outb(0x07, com1 + 2);  // FIFO on, cleared
  outb(0x03, com1 + 4);  // DTR, RTS
}

void put(const char *s) {
  for (; *s; s++) {
    if (*s == '\n') put_char('\r');
    put_char(*s);
  }
}

void put_hex(boot::u64 v) {
  char buf[19] = "0x";
  int n = 0;
  // The !n term gives zero one digit; 0x1f takes two rounds, so n is 2.
  for (boot::u64 t = v; t || !n; t >>= 4) n++;
  for (int i = 0; i < n; i++) buf[2 + n - 1 - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
  buf[2 + n] = 0;
  put(buf);
}

void put_dec(boot::u64 v) {
  char buf[21];
  int i = 20;
  buf[i] = 0;
  do buf[--i] = (char)('0' + v % 10);
  while (v /= 10);
  put(buf + i);
}

void put_hex_digits(boot::u64 v, int digits) {
  char text[17];
  for (int i = 0; i < digits; i++) text[i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 15];
  text[digits] = 0;
  put(text);
}

void put_bytes(const boot::u8 *p, boot::u64 n) {
  char text[129];
  while (n) {
    // 64 bytes make 128 digits, which with the NUL fill text exactly.
    boot::u64 k = n < 64 ? n : 64;
    for (boot::u64 i = 0; i < k; i++) {
      text[2 * i] = "0123456789abcdef"[p[i] >> 4];
      text[2 * i + 1] = "0123456789abcdef"[p[i] & 15];
    }
    text[2 * k] = 0;
    put(text);
    p += k;
    n -= k;
  }
}

void line_hex(const char *key, boot::u64 v) {
  put(key), put("="), put_hex(v), put("\n");
}

void line_dec(const char *key, boot::u64 v) {
  put(key), put("="), put_dec(v), put("\n");
}

void line_text(const char *key, const char *v) {
  put(key), put("="), put(v), put("\n");
}

void exit_qemu(bool pass) {
  // QEMU exits with (value << 1) | 1: 33 for a pass, 35 for a fail.
  outb(pass ? 0x10 : 0x11, debug_exit_port);
  for (;;) asm volatile("cli; hlt");
}

}  // namespace testkernel
