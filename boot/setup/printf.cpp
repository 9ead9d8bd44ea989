// The setup program's formatter. Every integer argument is 32 bits; output
// beyond the buffer is dropped, and the result counts what was stored.
#include "lib/lib.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

// Expands a printf-style format into a fixed buffer. setup_vsprintf walks the format once, gathers
// flags, width, precision and qualifier for each conversion, and either writes the argument itself
// or hands integers and pointers to number_format. Characters go through output::put, which does
// the bounds check, so padding and digits need none of their own. The flag bits travel in one u8
// from the parser to number_format; SIGNED and LOWER come from the conversion letter, not from a
// flag character.
enum : u8 {
  LEFT = 1 << 0,     // '-'
  PLUS = 1 << 1,     // '+'
  SPACE = 1 << 2,    // ' '
  SPECIAL = 1 << 3,  // '#'
  ZEROPAD = 1 << 4,  // '0'
  SIGNED = 1 << 5,
  LOWER = 1 << 6,
};

struct output {
  char *buffer;
  u32 size;
  u32 count;
  void put(char c) {
    // Stops one short of size to keep room for the terminator: with size 16 the count ends at 15
    // at most, and with size 0 nothing is stored.
    if (count + 1 < size) buffer[count++] = c;
  }
  // A zero or negative n writes nothing, so callers pass width differences unchecked.
  void repeat(char c, int n) {
    while (n-- > 0) put(c);
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char **s) {
  int i = 0;
  while (is_digit(**s)) i = i * 10 + *((*s)++) - '0';
  return i;
}

void number_format(output &out, u32 value, unsigned base, int width, int precision, u8 flags) {
  static const char digit_chars[] = "0123456789ABCDEF";
  char sign = 0;
  if (flags & SIGNED) {
    if (static_cast<s32>(value) < 0) {
      sign = '-';
      // Unsigned negation also holds for the lowest value: 0x80000000 stays itself and prints as
      // 2147483648 after the minus.
      value = 0 - value;
    } else if (flags & PLUS) {
      sign = '+';
    } else if (flags & SPACE) {
      sign = ' ';
    }
  }
  if (sign) width--;
  if (flags & SPECIAL) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

  char digits[12];  // 32 bits in octal
  int n = 0;
  // Runs at least once so that 0 gives one digit; digits come out lowest first and are printed
  // backwards.
  do {
    char d = digit_chars[value % base];
    digits[n++] = (flags & LOWER) && d > '9' ? static_cast<char>(d | 0x20) : d;
    value /= base;
  } while (value);
  if (precision < n) precision = n;
  width -= precision;

  // Padding goes to one of three places: spaces before the sign, zeros between prefix and digits,
  // or, for LEFT, spaces after the digits. "%#06x" of 0x1f leaves width 6 - 2 - 2 = 2 and gives
  // 0x001f.
  if (!(flags & (LEFT | ZEROPAD))) out.repeat(' ', width), width = 0;
  if (sign) out.put(sign);
  if (flags & SPECIAL) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put(flags & LOWER ? 'x' : 'X');
    }
  }
  if (!(flags & LEFT)) out.repeat(flags & ZEROPAD ? '0' : ' ', width), width = 0;
  out.repeat('0', precision - n);
  while (n) out.put(digits[--n]);
  out.repeat(' ', width);
}

}  // namespace

int setup_vsprintf(char *buffer, u32 size, const char *fmt, va_list args) {
  output out{buffer, size, 0};
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    u8 flags = 0;
    for (bool more = true; more;) {
      switch (*++fmt) {
        case '-': flags |= LEFT; break;
        case '+': flags |= PLUS; break;
        case ' ': flags |= SPACE; break;
        case '#': flags |= SPECIAL; break;
        case '0': flags |= ZEROPAD; break;
        default: more = false;
      }
    }
    int width = -1;
    if (is_digit(*fmt)) {
      width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
      fmt++;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= LEFT;
      }
    }
    if (flags & LEFT) flags &= ~ZEROPAD;
    int precision = -1;
    if (*fmt == '.') {
      fmt++;
      if (is_digit(*fmt)) {
        precision = skip_atoi(&fmt);
      } else if (*fmt == '*') {
        fmt++;
        precision = va_arg(args, int);
      }
      // A bare '.' or a negative '*' counts as 0, so "%.s" prints nothing.
      if (precision < 0) precision = 0;
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    unsigned base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & LEFT)) out.repeat(' ', width - 1);
        out.put(static_cast<char>(va_arg(args, int)));
        if (flags & LEFT) out.repeat(' ', width - 1);
        continue;
      case 's': {
        const char *s = va_arg(args, const char *);
        int len = static_cast<int>(strnlen(s, precision < 0 ? ~0u : static_cast<u32>(precision)));
        if (!(flags & LEFT)) out.repeat(' ', width - len);
        for (int i = 0; i < len; i++) out.put(s[i]);
        if (flags & LEFT) out.repeat(' ', width - len);
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= ZEROPAD;
        }
        number_format(out, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void *))), 16, width,
                      precision, flags);
        continue;
      case 'n':
        *va_arg(args, int *) = static_cast<int>(out.count);
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o': base = 8; break;
      case 'x': flags |= LOWER; [[fallthrough]];
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= SIGNED; break;
      case 'u': break;
      default:
        out.put('%');
        if (!*fmt) {
          // Steps back so that the loop's fmt++ lands on the terminator again instead of passing
          // it.
          fmt--;  // the format ends after the '%'
          continue;
        }
        out.put(*fmt);
        continue;
    }
    u32 value = va_arg(args, u32);
    // An h argument keeps its low 16 bits: 0xffff prints as -1 with d and as 65535 with u.
    if (qualifier == 'h') value = flags & SIGNED ? static_cast<u32>(static_cast<s16>(value)) : value & 0xffff;
    number_format(out, value, base, width, precision, flags);
  }
  if (size) buffer[out.count] = '\0';
  return static_cast<int>(out.count);
}

}  // namespace boot::setup
