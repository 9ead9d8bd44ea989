// The image's memory copy. A copy whose destination overlaps its source from
// above is a caller's mistake: it is reported, then made as memmove would.
#include "decompressor/console.h"
#include "decompressor/lib.h"

namespace boot {

namespace {
using unaligned_word = u64 __attribute__((aligned(1), may_alias));
}

BOOT_CLIB void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  const auto *s = static_cast<const u8 *>(src);
  if (s < d && static_cast<size_t>(d - s) < n) {
    boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
    while (n--) d[n] = s[n];
    return dst;
  }
  // Carries the decoder's literal and match copies: eight bytes at a time.
  for (size_t words = n / 8; words; words--, d += 8, s += 8) {
    *reinterpret_cast<unaligned_word *>(d) = *reinterpret_cast<const unaligned_word *>(s);
  }
  for (n %= 8; n; n--) *d++ = *s++;
  return dst;
}

}  // namespace boot
