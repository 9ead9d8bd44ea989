// Every copy the memory-routine tests try against the C library: each
// length from 0 to 130 (four four-word steps, a word and a tail of two) and
// lengths either side of 512, where fills turn to a string instruction, from
// each of the eight source alignments, to each destination from a word and a
// copy's length below the source to as far above it. So both overlap
// directions meet every distance and every alignment of source and
// destination, and the disjoint copies on either side come along.
#pragma once
#include <cstddef>
#include <vector>

namespace copy_sweep {

inline std::vector<size_t> lengths() {
  std::vector<size_t> n;
  for (size_t i = 0; i <= 130; i++) n.push_back(i);
  for (size_t i : {511, 512, 513, 520}) n.push_back(i);
  return n;
}

constexpr size_t longest = 520;
constexpr size_t lowest_source = longest + 8;  // the lowest destination is 0
constexpr size_t buffer_bytes = lowest_source + 8 + 2 * longest + 16;

struct copy {
  size_t dst, src, n;
  bool overlaps_from_above() const { return dst > src && dst - src < n; }
};

template <typename F>
void for_each_copy(F f) {
  for (size_t n : lengths())
    for (size_t src = lowest_source; src < lowest_source + 8; src++)
      for (size_t dst = src - n - 8; dst <= src + n + 8; dst++) f(copy{dst, src, n});
}

// Distinct bytes over any 256 in a row, so a byte from the wrong place shows.
inline std::vector<unsigned char> pattern(unsigned seed) {
  std::vector<unsigned char> v(buffer_bytes);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<unsigned char>(i * 37 + seed);
  return v;
}

}  // namespace copy_sweep
