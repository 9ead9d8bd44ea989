// Fake physical memory for the fuzz targets, in which every block is exactly
// as long as asked: AddressSanitizer poisons every byte outside the blocks
// (at least 64 between any two), so a read past a table is reported where it
// happens. It lies below 2 GiB, where 32-bit table pointers reach it
// and the sanitizer keeps no shadow. Without AddressSanitizer it is a plain
// bump arena.
#pragma once
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "phys_arena.h"

namespace boot::test {

class exact_arena {
 public:
  exact_arena(uint64_t base, uint64_t size) : mem_(base, size), next_(base + redzone) {
    ASAN_POISON_MEMORY_REGION((void *)base, size);
  }

  // A block of size bytes, beginning with the first min(have, size) of
  // bytes, the rest zero.
  uint64_t put(const void *bytes, uint64_t have, uint64_t size) {
    uint64_t at = next_;
    if (at + size + redzone > mem_.end()) throw std::runtime_error("exact arena exhausted");
    next_ = (at + size + redzone + align - 1) & ~(align - 1);
    ASAN_UNPOISON_MEMORY_REGION((void *)at, size);
    std::memset((void *)at, 0, size);
    if (have && size) std::memcpy((void *)at, bytes, std::min(have, size));
    return at;
  }
  uint64_t alloc(uint64_t size) { return put(nullptr, 0, size); }

  // Every block gone: the next input starts from an empty arena.
  void reset() {
    ASAN_POISON_MEMORY_REGION((void *)mem_.base(), next_ - mem_.base());
    next_ = mem_.base() + redzone;
  }

 private:
  // Block alignment, and the least poisoned gap between blocks: a record
  // read as a longer type is caught as long as the type ends within it.
  static constexpr uint64_t align = 16, redzone = 64;
  phys_arena mem_;
  uint64_t next_;
};

}  // namespace boot::test
