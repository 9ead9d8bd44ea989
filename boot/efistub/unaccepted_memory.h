// The unaccepted-memory bitmap table.
#pragma once
#include "boot/types.h"

namespace boot {

void unaccepted_range_accept(u64 start, u64 size);

}  // namespace boot
