// Bounded formatted print for a freestanding image: integer conversions,
// byte strings and UTF-16 strings (as UTF-8), no floating point, no 64-bit
// division, no allocation. Output past the buffer is counted and dropped.
#include "lib/formatter.h"

#include "lib/lib.h"

namespace boot {

namespace {

enum : u32 {
  flag_left = 1u << 0,
  flag_plus = 1u << 1,
  flag_space = 1u << 2,
  flag_alt = 1u << 3,
  flag_zero = 1u << 4,
  flag_signed = 1u << 5,
  flag_lower = 1u << 6,
  flag_wide = 1u << 7,
};

enum class qualifier { none, h, hh, l, ll };

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr s32 precision_unbounded = 0x7fffffff;

struct sink {
  char *buffer;
  u64 size;
  u64 count;

  void put(char c) {
    if (count < size) buffer[count] = c;
    count++;
  }
  void repeat(char c, s64 n) {
    for (; n > 0; n--) put(c);
  }
};

// The decimal conversion splits a 64-bit value into 16-bit parts h0..h3 and
// sums them with the base-10000 digits of 2^16, 2^32 and 2^48. Each sum goes
// through put_digit_group, whose reciprocal is exact only below its limit:
// the largest possible sums (every part 0xffff, every carry at its maximum)
// stay below it.
constexpr u64 part_max = 0xffff;
constexpr u64 sum1_max = part_max * (1 + 5536 + 7296 + 656);
constexpr u64 sum2_max = sum1_max / 10000 + part_max * (6 + 9496 + 7671);
constexpr u64 sum3_max = sum2_max / 10000 + part_max * (42 + 4749);
constexpr u64 sum4_max = sum3_max / 10000 + part_max * 281;
static_assert(sum1_max < put_digit_group_limit && sum2_max < put_digit_group_limit &&
              sum3_max < put_digit_group_limit && sum4_max < put_digit_group_limit);
static_assert(sum4_max / 10000 < 10000, "the last carry must fit four digits");

// Writes the decimal digits of value ending at end; returns the first digit
// (no digits at all for 0).
char *put_decimal(char *end, u64 value) {
  u32 h0 = value & 0xffff, h1 = (value >> 16) & 0xffff, h2 = (value >> 32) & 0xffff, h3 = value >> 48;
  char *p = end;
  u32 q = put_digit_group(p, h0 + 5536 * h1 + 7296 * h2 + 656 * h3);
  p -= 4;
  q = put_digit_group(p, q + 6 * h1 + 9496 * h2 + 7671 * h3);
  p -= 4;
  q = put_digit_group(p, q + 42 * h2 + 4749 * h3);
  p -= 4;
  q = put_digit_group(p, q + 281 * h3);
  p -= 4;
  put_4_digits(p, q);
  p -= 4;
  while (p < end && *p == '0') p++;
  return p;
}

s32 parse_field_number(const char **format, va_list *args) {
  const char *f = *format;
  if (*f == '*') {
    *format = f + 1;
    return (s32)va_arg(*args, u64);
  }
  u32 value = 0;
  while (*f >= '0' && *f <= '9') value = value * 10 + (u32)(*f++ - '0');
  *format = f;
  return (s32)value;
}

// Reads an integer argument at the width its conversion asks for.
u64 read_integer(va_list *args, qualifier q, bool is_signed) {
  u64 raw = va_arg(*args, u64);
  switch (q) {
    case qualifier::hh: return is_signed ? (u64)(s64)(s8)raw : (u8)raw;
    case qualifier::h: return is_signed ? (u64)(s64)(s16)raw : (u16)raw;
    case qualifier::l:
    case qualifier::ll: return raw;
    case qualifier::none: break;
  }
  return is_signed ? (u64)(s64)(s32)raw : (u32)raw;
}

// UTF-16 text may start at any byte (load options unwrapped from a boot
// option descriptor follow device-path nodes of any length), so its units
// are read as unaligned.
u16 unit_at(const u16 *p) {
  struct __attribute__((packed, may_alias)) unaligned {
    u16 value;
  };
  return reinterpret_cast<const unaligned *>(p)->value;
}

bool is_high_surrogate(u16 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(u16 c) { return c >= 0xdc00 && c <= 0xdfff; }

// UTF-8 length of the character starting at s[0], or 0 when it is not taken
// within the budget; *units is set to the UTF-16 units it spans.
u32 utf16_char_length(const u16 *s, s64 budget, u32 *units) {
  u16 c = unit_at(s);
  u32 length;
  *units = 1;
  if (c < 0x80) {
    length = 1;
  } else if (c < 0x800) {
    length = 2;
  } else if (is_high_surrogate(c)) {
    if (budget < 4) return 0;
    if (is_low_surrogate(unit_at(s + 1))) {
      *units = 2;
      length = 4;
    } else {
      length = 3;
    }
  } else {
    length = 3;
  }
  return length <= budget ? length : 0;
}

// The UTF-8 byte count of the longest whole-character prefix of s that fits
// in precision bytes. No unit is read once the precision is used up, so a
// precision bounds a text that has no terminating 0 unit.
s64 utf16_measure(const u16 *s, s32 precision) {
  s64 bytes = 0;
  while (bytes < precision && unit_at(s)) {
    u32 units;
    u32 length = utf16_char_length(s, precision - bytes, &units);
    if (!length) break;
    bytes += length;
    s += units;
  }
  return bytes;
}

// Emits exactly `bytes` of UTF-8 converted from s (a measured prefix). A
// multi-byte character is stored only when it fits whole before the last
// byte of the buffer; otherwise a 0 marks where the text ends.
void utf16_emit(sink &out, const u16 *s, s64 bytes) {
  while (bytes > 0) {
    u32 c = unit_at(s++);
    if (c < 0x80) {
      out.put((char)c);
      bytes--;
      continue;
    }
    if (is_high_surrogate((u16)c) && is_low_surrogate(unit_at(s))) {
      c = 0x10000 + ((c - 0xd800) << 10) + (unit_at(s++) - 0xdc00);
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    u8 encoded[4];
    u32 length;
    if (c < 0x800) {
      encoded[0] = (u8)(0xc0 | c >> 6);
      length = 2;
    } else if (c < 0x10000) {
      encoded[0] = (u8)(0xe0 | c >> 12);
      length = 3;
    } else {
      encoded[0] = (u8)(0xf0 | c >> 18);
      length = 4;
    }
    for (u32 i = 1; i < length; i++) encoded[i] = (u8)(0x80 | ((c >> (6 * (length - 1 - i))) & 0x3f));
    if (out.count + length < out.size) {
      for (u32 i = 0; i < length; i++) out.put((char)encoded[i]);
    } else {
      if (out.count < out.size) out.buffer[out.count] = 0;
      out.count += length;
    }
    bytes -= length;
  }
}

struct field {
  u32 flags;
  s32 width;
  s32 precision;
};

void put_string(sink &out, field &f, const void *string) {
  if (!string) {
    string = f.precision >= 6 ? "(null)" : "";
    f.flags &= ~flag_wide;
  }
  s64 length = f.flags & flag_wide ? utf16_measure((const u16 *)string, f.precision)
                                   : (s64)strnlen((const char *)string, (size_t)f.precision);
  s64 fill = (s64)f.width - length;
  if (!(f.flags & flag_left)) out.repeat(' ', fill);
  if (f.flags & flag_wide) {
    utf16_emit(out, (const u16 *)string, length);
  } else {
    for (const char *s = (const char *)string; length > 0; length--) out.put(*s++);
  }
  if (f.flags & flag_left) out.repeat(' ', fill);
}

void put_number(sink &out, field &f, u64 value, u32 base) {
  const char *sign = nullptr;
  if (f.flags & flag_signed) {
    if ((s64)value < 0) {
      value = 0 - value;
      sign = "-";
    } else if (f.flags & flag_plus) {
      sign = "+";
    } else if (f.flags & flag_space) {
      sign = " ";
    }
  }
  s64 width = f.width;
  if (sign) width--;

  char scratch[24];
  char *end = scratch + sizeof scratch;
  char *digits = end;
  if (base == 10) {
    digits = put_decimal(end, value);
  } else if (base == 8) {
    for (; value; value >>= 3) *--digits = (char)('0' + (value & 7));
  } else {
    char lower = f.flags & flag_lower ? 0x20 : 0;
    for (; value; value >>= 4) *--digits = (char)(digit_table[value & 15] | lower);
  }
  s64 count = end - digits;
  s64 raised = count > f.precision ? count : f.precision;

  const char *prefix = nullptr;
  if (f.flags & flag_alt) {
    if (base == 8 && raised == count) {
      raised++;
    } else if (base == 16 && raised > 0) {
      prefix = f.flags & flag_lower ? "0x" : "0X";
      width -= 2;
    }
  }
  if ((f.flags & flag_zero) && raised < width) raised = width;

  s64 fill = width - raised;
  if (!(f.flags & flag_left)) out.repeat(' ', fill);
  if (sign) out.put(*sign);
  if (prefix) {
    out.put(prefix[0]);
    out.put(prefix[1]);
  }
  out.repeat('0', raised - count);
  for (; digits < end; digits++) out.put(*digits);
  if (f.flags & flag_left) out.repeat(' ', fill);
}

}  // namespace

void put_4_digits(char *end, u32 value) {
  for (int i = 1; i <= 4; i++) {
    u32 q = (value * 3277) >> 15;
    end[-i] = (char)('0' + (value - q * 10));
    value = q;
  }
}

u32 put_digit_group(char *end, u32 value) {
  u32 q = (u32)(((u64)value * 879609303) >> 43);
  put_4_digits(end, value - q * 10000);
  return q;
}

int stub_vsnprintf(char *buffer, u64 size, const char *format, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  sink out{buffer, size, 0};

  for (const char *p = format; *p;) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    p++;
    if (*p == '%') {
      out.put(*p++);
      continue;
    }

    field f{0, 0, -1};
    for (;; p++) {
      if (*p == '-') f.flags |= flag_left;
      else if (*p == '+') f.flags |= flag_plus;
      else if (*p == ' ') f.flags |= flag_space;
      else if (*p == '#') f.flags |= flag_alt;
      else if (*p == '0') f.flags |= flag_zero;
      else break;
    }

    f.width = parse_field_number(&p, &args);
    if (f.width < 0) {
      f.flags |= flag_left;
      f.width = (s32)(0u - (u32)f.width);
    }
    if (f.flags & flag_left) f.flags &= ~flag_zero;

    if (*p == '.') {
      p++;
      f.precision = parse_field_number(&p, &args);
      if (f.precision >= 0) f.flags &= ~flag_zero;
      else f.precision = -1;
    }

    qualifier q = qualifier::none;
    if (*p == 'h' || *p == 'l') {
      bool doubled = p[1] == p[0];
      q = *p == 'h' ? (doubled ? qualifier::hh : qualifier::h) : (doubled ? qualifier::ll : qualifier::l);
      p += doubled ? 2 : 1;
    }

    char conversion = *p;
    u32 base = 10;
    switch (conversion) {
      case 'c': {
        u32 c = (u32)va_arg(args, u64);
        f.flags &= flag_left;
        if (q == qualifier::l) {
          u16 unit[2] = {(u16)c, 0};
          f.flags |= flag_wide;
          f.precision = precision_unbounded;
          put_string(out, f, unit);
        } else {
          s64 fill = (s64)f.width - 1;
          if (!(f.flags & flag_left)) out.repeat(' ', fill);
          out.put((char)c);
          if (f.flags & flag_left) out.repeat(' ', fill);
        }
        break;
      }
      case 's': {
        const void *string = (const void *)va_arg(args, u64);
        f.flags &= flag_left;
        if (q == qualifier::l) f.flags |= flag_wide;
        if (f.precision < 0) f.precision = precision_unbounded;
        put_string(out, f, string);
        break;
      }
      case 'p':
        f.flags |= flag_lower;
        if (f.precision < 0) f.precision = 16;
        put_number(out, f, va_arg(args, u64), 16);
        break;
      case 'd':
      case 'i':
        f.flags |= flag_signed;
        f.flags &= ~flag_alt;
        goto integer;
      case 'u':
        f.flags &= ~flag_alt;
        goto integer;
      case 'o':
        base = 8;
        goto integer;
      case 'x':
        f.flags |= flag_lower;
        [[fallthrough]];
      case 'X':
        base = 16;
      integer:
        if (f.precision < 0) f.precision = 1;
        put_number(out, f, read_integer(&args, q, f.flags & flag_signed), base);
        break;
      default:
        // Unsupported conversions (a format ending after '%' included) end
        // the output here.
        goto done;
    }
    p++;
  }

done:
  va_end(args);
  if (size) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return (int)out.count;
}

int stub_snprintf(char *buffer, u64 size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = stub_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace boot
