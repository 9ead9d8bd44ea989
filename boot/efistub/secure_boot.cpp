// Stand-in: reads no variable, so it reports the state as not determined, and
// behaves as firmware without a memory-overwrite request variable.
#include "efistub/secure_boot.h"

namespace boot {

u8 secure_boot_state() { return 1; }

void request_memory_overwrite() {}

}  // namespace boot
