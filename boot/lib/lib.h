// The boot image's freestanding string, memory and number library.
#pragma once
#include "boot/types.h"

namespace boot {

BOOT_CLIB void *memcpy(void *dst, const void *src, size_t n);  // reports overlap (memcpy.cpp)
BOOT_CLIB void *memmove(void *dst, const void *src, size_t n);
BOOT_CLIB void *memset(void *dst, int c, size_t n);
BOOT_CLIB size_t strlen(const char *s);
BOOT_CLIB size_t strnlen(const char *s, size_t maxlen);
BOOT_CLIB int strcmp(const char *a, const char *b);
BOOT_CLIB int strncmp(const char *a, const char *b, size_t n);
BOOT_CLIB char *strstr(const char *haystack, const char *needle);
BOOT_CLIB char *strchr(const char *s, int c);

// The destination overlaps the source from above: a forward copy would
// overwrite source bytes before reading them.
inline bool overlaps_from_above(const void *dst, const void *src, size_t n) {
  const u8 *d = static_cast<const u8 *>(dst), *s = static_cast<const u8 *>(src);
  return s < d && static_cast<size_t>(d - s) < n;
}

// End of [start, start + size), saturated: a range reaching past the top of
// the address space is kept whole rather than wrapping to a small end.
inline u64 range_end(u64 start, u64 size) { return size > ~0ull - start ? ~0ull : start + size; }

inline bool starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int bytes_differ(const void *a, const void *b, size_t n);
u64 parse_uint_prefix(const char *s, char **end, unsigned base);
s64 parse_int_prefix(const char *s, char **end, unsigned base);
int parse_u64_strict(const char *s, unsigned base, u64 *result);
int parse_ulong_strict(const char *s, unsigned base, u64 *result);

}  // namespace boot
