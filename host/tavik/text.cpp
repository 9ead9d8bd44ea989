// Text conversions and string helpers. They carry the C library's names, so
// they are published under those names from host functions of their own.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "tavik/host_export.h"

namespace {

constexpr long e2big = -7;

int host_sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

int host_sscanf(const char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsscanf(buf, fmt, ap);
  va_end(ap);
  return n < 0 ? 0 : n;  // nothing converted, input ended or not
}

size_t host_strnlen(const char* s, size_t max) { return ::strnlen(s, max); }

ssize_t host_sized_strscpy(char* dest, const char* src, size_t count) {
  if (count == 0) return e2big;
  size_t n = ::strnlen(src, count);
  if (n < count) {
    std::memcpy(dest, src, n + 1);
    return static_cast<ssize_t>(n);
  }
  std::memcpy(dest, src, count - 1);
  dest[count - 1] = '\0';
  return e2big;
}

}  // namespace

TAVIK_EXPORT_AS("sprintf", host_sprintf);
TAVIK_EXPORT_AS("sscanf", host_sscanf);
TAVIK_EXPORT_AS("strnlen", host_strnlen);
TAVIK_EXPORT_AS("sized_strscpy", host_sized_strscpy);
