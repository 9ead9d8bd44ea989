// The image's memory copy. A copy whose destination overlaps its source from
// above is a caller's mistake: it is reported, then made as memmove would.
#include "lib/console.h"
#include "lib/lib.h"

namespace boot {

BOOT_CLIB void *memcpy(void *dst, const void *src, size_t n) {
  if (overlaps_from_above(dst, src, n)) boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
  return memmove(dst, src, n);
}

}  // namespace boot
