// Bytes placed so that the byte after them cannot be read: a reader that goes
// past a record faults there, in the plain build as under a sanitizer.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace boot::test {

class guarded_bytes {
 public:
  explicit guarded_bytes(const std::vector<uint8_t> &bytes) {
    size_ = ((bytes.size() + page - 1) / page + 1) * page;
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map guarded bytes");
    base_ = (uint8_t *)p;
    if (mprotect(base_ + size_ - page, page, PROT_NONE)) throw std::runtime_error("cannot guard bytes");
    at_ = base_ + size_ - page - bytes.size();
    if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
  }
  ~guarded_bytes() { munmap(base_, size_); }
  guarded_bytes(const guarded_bytes &) = delete;
  guarded_bytes &operator=(const guarded_bytes &) = delete;

  uint64_t address() const { return (uint64_t)at_; }

 private:
  static constexpr size_t page = 4096;
  uint8_t *base_, *at_;
  size_t size_;
};

}  // namespace boot::test
