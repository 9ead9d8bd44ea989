// Text conversions and string helpers the host exports. (Included as
// "tavik/string.h"; the host's own C library never sees these declarations.)
#pragma once
#include "tavik/compiler.h"
#include "tavik/types.h"

typedef long ssize_t;

extern "C" {
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
size_t strnlen(const char* s, size_t max);
// Copies at most count - 1 characters and a NUL; the number copied, or -7
// when src did not fit (dest then holds the truncated text).
ssize_t sized_strscpy(char* dest, const char* src, size_t count);
}

// The reason byte __fortify_panic gets for an overlong string copy.
#define FORTIFY_STRSCPY_OVERFLOW 0x11

// strscpy into a destination whose size the compiler knows checks that the
// copy fits it before it writes.
static inline __attribute__((always_inline)) ssize_t strscpy_checked(char* dest, size_t room, const char* src,
                                                                     size_t count) {
  if (room == (size_t)-1) return sized_strscpy(dest, src, count);
  if (count > room) __fortify_panic(FORTIFY_STRSCPY_OVERFLOW, room, count);
  size_t len = strnlen(src, count);
  len = len == count ? count : len + 1;  // bytes written, NUL included
  if (len > room) __fortify_panic(FORTIFY_STRSCPY_OVERFLOW, room, len);
  return sized_strscpy(dest, src, len);
}
#define strscpy(dest, src, count) strscpy_checked(dest, __builtin_object_size(dest, 1), src, count)
