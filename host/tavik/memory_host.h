// What the host's kmalloc caches have handed out, for tests that check a
// module gives back what it took.
#pragma once
#include <cstddef>

namespace tavik::host {

// Blocks allocated through the caches and not yet freed.
size_t kmalloc_live_blocks();

}  // namespace tavik::host
