// The byte streams the boot fuzz targets read their worlds from, and the
// writer their seed makers use: little-endian fields one after another. A
// stream that runs out reads as zeros, so every input describes some world.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace boot::test {

class fuzz_reader {
 public:
  fuzz_reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  template <class T>
  T take() {
    T v{};
    size_t n = std::min(sizeof v, left());
    std::memcpy(&v, p_, n);
    p_ += n;
    return v;
  }
  // Up to n bytes, fewer when the stream ends first.
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }
  size_t left() const { return (size_t)(end_ - p_); }

 private:
  const uint8_t *p_, *end_;
};

class fuzz_writer {
 public:
  template <class T>
  fuzz_writer &put(T v) {
    const uint8_t *b = (const uint8_t *)&v;
    out.insert(out.end(), b, b + sizeof v);
    return *this;
  }
  fuzz_writer &bytes(const std::vector<uint8_t> &b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  fuzz_writer &text(const std::string &s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<uint8_t> out;
};

// A seed maker's one argument: the folder it writes into.
inline std::string seed_folder(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s folder\n", argv[0]);
    std::exit(2);
  }
  return argv[1];
}

// One seed file; a seed that cannot be written whole fails the maker, and so
// the build step, rather than leaving a short corpus behind.
inline void write_seed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  bool whole = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if ((f && fclose(f) != 0) || !whole) {
    perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace boot::test
