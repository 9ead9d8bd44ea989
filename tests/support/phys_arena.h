// Fake "physical" memory for host tests, mapped at its real address so the
// boot code can read it through plain pointers as it does in the image.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace boot::test {

class phys_arena {
 public:
  phys_arena(uint64_t base, uint64_t size) : base_(base), size_(size), next_(base) {
    void *p = mmap((void *)base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void *)base) {
      if (p != MAP_FAILED) munmap(p, size);
      throw std::runtime_error("cannot map fake physical memory at its address");
    }
  }
  ~phys_arena() { munmap((void *)base_, size_); }
  phys_arena(const phys_arena &) = delete;
  phys_arena &operator=(const phys_arena &) = delete;

  // Zeroed bytes from the arena, aligned.
  uint64_t alloc(uint64_t size, uint64_t align = 16) {
    uint64_t at = (next_ + align - 1) & ~(align - 1);
    if (at + size > base_ + size_) throw std::runtime_error("fake physical memory exhausted");
    next_ = at + size;
    std::memset((void *)at, 0, size);
    return at;
  }
  uint64_t put(const void *data, uint64_t size, uint64_t align = 16) {
    uint64_t at = alloc(size, align);
    std::memcpy((void *)at, data, size);
    return at;
  }
  uint64_t base() const { return base_; }
  uint64_t end() const { return base_ + size_; }
  void reset() { next_ = base_; }

 private:
  uint64_t base_, size_, next_;
};

}  // namespace boot::test
