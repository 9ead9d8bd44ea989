// Memory routines against the host C library on the same inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decompressor/lib.h"

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 37 + seed);
  return v;
}

struct move_case {
  size_t dst, src, n;
};

TEST(memmove, overlapping_and_disjoint_ranges_match_the_c_library) {
  const move_case cases[] = {
      {1, 0, 8},    // destination overlaps from above: must copy from the top down
      {0, 1, 8},    // from below: forward
      {8, 0, 8},    // adjacent, no overlap
      {0, 8, 8},    {3, 0, 29},  {0, 3, 29}, {5, 5, 17},  // same address
      {7, 0, 1},    {0, 7, 0},   {2, 1, 64}, {1, 2, 64}, {40, 0, 60},
  };
  for (const auto &c : cases) {
    auto mine = pattern(128, 1), ref = mine;
    void *r = boot::memmove(mine.data() + c.dst, mine.data() + c.src, c.n);
    std::memmove(ref.data() + c.dst, ref.data() + c.src, c.n);
    EXPECT_EQ(r, mine.data() + c.dst);
    EXPECT_EQ(mine, ref) << "dst " << c.dst << " src " << c.src << " n " << c.n;
  }
}

TEST(memmove, random_sweep_matches_the_c_library) {
  std::mt19937 rng(1107);
  for (int i = 0; i < 20000; i++) {
    size_t n = rng() % 100, dst = rng() % 156, src = rng() % 156;
    auto mine = pattern(256, i), ref = mine;
    boot::memmove(mine.data() + dst, mine.data() + src, n);
    std::memmove(ref.data() + dst, ref.data() + src, n);
    ASSERT_EQ(mine, ref) << "dst " << dst << " src " << src << " n " << n;
  }
}

TEST(memset, stores_the_low_byte_and_touches_nothing_else) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; i++) {
    size_t off = rng() % 64, n = rng() % 64;
    int c = static_cast<int>(rng());  // any int: only its low byte counts
    auto mine = pattern(160, i), ref = mine;
    EXPECT_EQ(boot::memset(mine.data() + off, c, n), mine.data() + off);
    std::memset(ref.data() + off, c, n);
    ASSERT_EQ(mine, ref) << "off " << off << " n " << n << " c " << c;
  }
}

TEST(bytes_differ, reports_any_difference_without_ordering) {
  const unsigned char a[] = {1, 2, 3, 0x80, 5};
  const unsigned char b[] = {1, 2, 3, 0x7f, 5};
  const unsigned char c[] = {1, 2, 3, 0x80, 6};
  EXPECT_EQ(boot::bytes_differ(a, a, 5), 0);
  EXPECT_EQ(boot::bytes_differ(a, b, 3), 0);
  EXPECT_EQ(boot::bytes_differ(a, b, 4), 1);
  EXPECT_EQ(boot::bytes_differ(b, a, 5), 1);  // 1 both ways: no ordering
  EXPECT_EQ(boot::bytes_differ(a, c, 5), 1);  // only the last byte differs
}

}  // namespace
