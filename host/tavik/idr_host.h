// Test hooks of the host's ID allocator.
#pragma once
#include <cstddef>

namespace tavik::host {

// The next idr_alloc fails with `error` (negative).
void fail_next_idr_alloc(int error);
// How many IDs are given out, over every allocator.
size_t allocated_ids();

}  // namespace tavik::host
