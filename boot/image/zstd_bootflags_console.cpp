// The console beneath the boot library's memcpy in the boot-flag decoder
// that host programs open: it counts the overlap reports the image would
// print, so a test can tell that the decoder never makes such a copy.
#include "lib/console.h"

extern "C" __attribute__((visibility("default"))) unsigned long bootflags_overlap_reports;
unsigned long bootflags_overlap_reports;

namespace boot {
void boot_warn(const char *) { bootflags_overlap_reports++; }
}  // namespace boot
