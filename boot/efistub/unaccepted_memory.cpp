// Memory acceptance as a machine that is no confidential guest sees it: all
// its memory is accepted already, so there is nothing to do.
#include "efistub/unaccepted_memory.h"

namespace boot {

void unaccepted_range_accept(u64, u64) {}

}  // namespace boot
