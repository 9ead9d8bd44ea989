// Text conversions and string helpers the host exports. (Included as
// "tavik/string.h"; the host's own C library never sees these declarations.)
#pragma once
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

#define strscpy(dest, src, count) sized_strscpy(dest, src, count)
