// The stub's leveled printer. Text reaches the firmware in pieces of at most
// 128 UTF-16 units; bytes that are no valid UTF-8 are shown one unit each,
// so nothing the stub prints can be lost or cut inside a character.
#include "efistub/message.h"

#include "efistub/firmware.h"
#include "lib/formatter.h"

namespace boot {

s32 stub_log_level = 5;

namespace {

constexpr char SOH = 0x01;
constexpr unsigned message_bytes = 256;
// A flush happens once more than this many units are held; one character
// adds at most two (a surrogate pair, or a carriage return and line feed),
// so the buffer never holds more than 128 and the terminator.
constexpr unsigned flush_after_units = 125;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

unsigned leading_ones(u8 byte) {
  unsigned n = 0;
  while (n < 8 && (byte & (0x80 >> n))) n++;
  return n;
}

// A sequence of n bytes (lead byte at p) that is valid UTF-8: every
// continuation byte present, a code point that is no surrogate, at most
// 0x10ffff and in its shortest form. Returns the code point, or -1.
s32 decode_sequence(const u8 *p, unsigned n) {
  u32 cp = p[0] & (0x7f >> n);
  for (unsigned i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return -1;
    cp = cp << 6 | (p[i] & 0x3f);
  }
  unsigned needed = cp > 0xffff ? 3 : cp > 0x7ff ? 2 : cp > 0x7f ? 1 : 0;
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || needed != n - 1) return -1;
  return (s32)cp;
}

}  // namespace

void con_out_string(const efi_char16 *text) { firmware::output_string(text); }

void print_utf8(const char *text) {
  efi_char16 units[flush_after_units + 4];
  unsigned n = 0;
  const u8 *p = reinterpret_cast<const u8 *>(text);
  while (*p) {
    if (*p == '\n') units[n++] = u'\r';
    unsigned ones = leading_ones(*p);
    s32 cp = ones >= 2 && ones <= 4 ? decode_sequence(p, ones) : -1;
    if (cp < 0) {
      units[n++] = *p++;
    } else if (cp <= 0xffff) {
      units[n++] = (efi_char16)cp;
      p += ones;
    } else {
      units[n++] = (efi_char16)(0xd800 + ((cp - 0x10000) >> 10));
      units[n++] = (efi_char16)(0xdc00 + ((cp - 0x10000) & 0x3ff));
      p += ones;
    }
    if (!*p || n > flush_after_units) {
      units[n] = 0;
      con_out_string(units);
      n = 0;
    }
  }
}

int stub_message(const char *format, ...) {
  int level = -1;
  if (format[0] == SOH && is_level_digit(format[1])) level = format[1] - '0';
  if (level >= stub_log_level) return 0;
  if (level >= 0) print_utf8("EFI stub: ");
  if (format[0] == SOH && (is_level_digit(format[1]) || format[1] == 'c')) format += 2;

  char message[message_bytes];
  va_list args;
  va_start(args, format);
  int length = stub_vsnprintf(message, sizeof message, format, args);
  va_end(args);
  print_utf8(message);
  if (length > (int)sizeof message - 1) {
    print_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

}  // namespace boot
