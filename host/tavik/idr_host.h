// Test hooks of the host's ID allocator.
#pragma once

namespace tavik::host {

// The next idr_alloc fails with `error` (negative).
void fail_next_idr_alloc(int error);

}  // namespace tavik::host
