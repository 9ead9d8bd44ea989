// What the boot library's copy routines need besides themselves, for the
// benchmark's boot-flag decoder: a warning nobody reads.
#include "decompressor/console.h"

namespace boot {
void boot_warn(const char *) {}
}  // namespace boot
