// Memory, string and number routines for code that has no C library beneath
// it: the decompressor, the EFI stub, the confidential-guest code and zstd.
#include "lib/lib.h"

namespace boot {

namespace {

using word = u64 __attribute__((may_alias, aligned(1)));

// Moves and fills go eight bytes at a time, four words a step, then the tail
// byte by byte: a kernel's worth of data passes through them. Long ones (the
// segment moves, the zstd decoder's run-length blocks) go by rep movsq and
// rep stosq, which reach memory speed but take longer to start than a short
// move takes, and keep their speed only between addresses aligned alike.
// Never the byte-wide string instructions, which an emulator steps through
// one byte at a time. The real-mode setup program, which shares this file,
// fills and moves its few bytes one at a time.
constexpr size_t string_bytes = 512;

void copy_forward(u8 *d, const u8 *s, size_t n) {
#if defined(__x86_64__)
  bool aligned_alike = !((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 7);
  if (n >= string_bytes && aligned_alike) {
    for (; reinterpret_cast<uintptr_t>(d) & 7; n--) *d++ = *s++;
    size_t words = n / 8;
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    n %= 8;
  }
  for (; n >= 32; n -= 32, d += 32, s += 32) {
    word *to = reinterpret_cast<word *>(d);
    const word *from = reinterpret_cast<const word *>(s);
    to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = from[3];
  }
  for (; n >= 8; n -= 8, d += 8, s += 8) *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
#endif
  for (; n; n--) *d++ = *s++;
}

// From the top down, so that a destination above an overlapping source reads
// every source byte before it is overwritten. Not with the direction flag
// set: backward string instructions have no fast path.
void copy_backward(u8 *d, const u8 *s, size_t n) {
#if defined(__x86_64__)
  for (; n >= 8; n -= 8) *reinterpret_cast<word *>(d + n - 8) = *reinterpret_cast<const word *>(s + n - 8);
#endif
  while (n--) d[n] = s[n];
}

}  // namespace

BOOT_CLIB void *memmove(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  if (overlaps_from_above(d, s, n))
    copy_backward(d, s, n);
  else
    copy_forward(d, s, n);
  return dst;
}

BOOT_CLIB void *memset(void *dst, int c, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
#if defined(__x86_64__)
  u64 pattern = 0x0101010101010101ull * static_cast<u8>(c);
  if (n >= string_bytes) {
    for (; reinterpret_cast<uintptr_t>(d) & 7; n--) *d++ = static_cast<u8>(c);
    size_t words = n / 8;
    asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    n %= 8;
  }
  for (; n >= 32; n -= 32, d += 32) {
    word *to = reinterpret_cast<word *>(d);
    to[0] = pattern, to[1] = pattern, to[2] = pattern, to[3] = pattern;
  }
  for (; n >= 8; n -= 8, d += 8) *reinterpret_cast<word *>(d) = pattern;
#endif
  for (; n; n--) *d++ = static_cast<u8>(c);
  return dst;
}

int bytes_differ(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a);
  const u8 *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

BOOT_CLIB size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

BOOT_CLIB size_t strnlen(const char *s, size_t maxlen) {
  size_t n = 0;
  while (n < maxlen && s[n]) n++;
  return n;
}

BOOT_CLIB int strcmp(const char *a, const char *b) {
  const u8 *x = reinterpret_cast<const u8 *>(a);
  const u8 *y = reinterpret_cast<const u8 *>(b);
  while (*x && *x == *y) x++, y++;
  return static_cast<int>(*x) - static_cast<int>(*y);
}

BOOT_CLIB int strncmp(const char *a, const char *b, size_t n) {
  const u8 *x = reinterpret_cast<const u8 *>(a);
  const u8 *y = reinterpret_cast<const u8 *>(b);
  for (; n; n--, x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (!*x) break;
  }
  return 0;
}

BOOT_CLIB char *strstr(const char *haystack, const char *needle) {
  size_t nlen = strlen(needle);
  if (nlen == 0) return const_cast<char *>(haystack);
  size_t hlen = strlen(haystack);
  for (; hlen >= nlen; hlen--, haystack++)
    if (!bytes_differ(haystack, needle, nlen)) return const_cast<char *>(haystack);
  return nullptr;
}

BOOT_CLIB char *strchr(const char *s, int c) {
  for (;; s++) {
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
    if (!*s) return nullptr;
  }
}

namespace {

constexpr unsigned not_a_digit = ~0u;  // not below any base

// Value of a digit 0-9, a-f or A-F.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return not_a_digit;
}

bool is_hex_prefix(const char *s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Resolves base 0 from the text and steps over a "0x" prefix. In base 16 a
// strict parse wants a digit after the prefix before it takes it as one.
const char *detect_base(const char *s, unsigned *base, bool strict) {
  if (*base == 0) {
    if (s[0] != '0') {
      *base = 10;
    } else if (is_hex_prefix(s) && digit_value(s[2]) != not_a_digit) {
      *base = 16;
      s += 2;
    } else {
      *base = 8;
    }
  } else if (*base == 16 && is_hex_prefix(s) && (!strict || digit_value(s[2]) != not_a_digit)) {
    s += 2;
  }
  return s;
}

}  // namespace

u64 parse_uint_prefix(const char *s, char **end, unsigned base) {
  s = detect_base(s, &base, false);
  u64 value = 0;
  for (unsigned d; (d = digit_value(*s)) < base; s++) value = value * base + d;
  if (end) *end = const_cast<char *>(s);
  return value;
}

s64 parse_int_prefix(const char *s, char **end, unsigned base) {
  // Negate in unsigned arithmetic: the value wraps like the unsigned parse.
  if (*s == '-') return static_cast<s64>(0 - parse_uint_prefix(s + 1, end, base));
  return static_cast<s64>(parse_uint_prefix(s, end, base));
}

int parse_u64_strict(const char *s, unsigned base, u64 *result) {
  constexpr u64 max = ~0ull;
  if (*s == '+') s++;
  s = detect_base(s, &base, true);
  u64 value = 0;
  size_t digits = 0;
  bool overflow = false;
  for (unsigned d; (d = digit_value(*s)) < base; s++, digits++) {
    // Below 2^60 no digit of a base up to 16 can carry past 64 bits.
    if ((value > 0x0fffffffffffffffull || base > 16) && value > (max - d) / base) overflow = true;
    value = value * base + d;
  }
  if (overflow) return -34;
  if (digits == 0) return -22;
  if (*s == '\n') s++;
  if (*s) return -22;
  *result = value;
  return 0;
}

int parse_ulong_strict(const char *s, unsigned base, u64 *result) {
  return parse_u64_strict(s, base, result);
}

}  // namespace boot
