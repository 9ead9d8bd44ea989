// Memory routines against the host C library on the same inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "copy_sweep.h"
#include "lib/lib.h"

namespace {

using copy_sweep::pattern;

struct move_case {
  const char *name;
  size_t dst, src, n;
};

// The copies where a word-wide move goes wrong first: lengths around a word,
// a tail of every size, and overlaps closer than a word or a four-word step
// in either direction.
TEST(memmove, the_cases_that_matter_by_name) {
  const move_case cases[] = {
      {"nothing to move", 3, 0, 0},
      {"a tail only, a byte above its source", 1, 0, 7},
      {"one word, a byte above its source", 1, 0, 8},
      {"one word, a byte below its source", 0, 1, 8},
      {"a word and a byte, a byte above its source", 1, 0, 9},
      {"words three bytes above their source", 3, 0, 29},
      {"words three bytes below their source", 0, 3, 29},
      {"words exactly a word above their source", 8, 0, 64},
      {"words exactly a word below their source", 0, 8, 64},
      {"four-word steps twelve bytes above their source", 12, 0, 100},
      {"four-word steps twelve bytes below their source", 0, 12, 100},
      {"adjacent above: no overlap", 16, 0, 16},
      {"adjacent below: no overlap", 0, 16, 16},
      {"onto itself", 5, 5, 17},
      {"sixteen words and a tail, a byte above their source", 141, 140, 130},
      {"sixteen words and a tail, a byte below their source", 140, 141, 130},
      {"sixteen words and a tail sharing one byte with their source", 269, 140, 130},
      {"many four-word steps and a tail, a byte above their source", 601, 600, 257},
      {"many four-word steps and a tail, a byte below their source", 600, 601, 257},
      {"many four-word steps and a tail, disjoint and unaligned", 3, 600, 263},
  };
  for (const auto &c : cases) {
    auto ours = pattern(1), theirs = ours;
    void *r = boot::memmove(ours.data() + c.dst, ours.data() + c.src, c.n);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, c.n);
    EXPECT_EQ(r, ours.data() + c.dst) << c.name;
    EXPECT_EQ(ours, theirs) << c.name;
  }
}

TEST(memmove, matches_the_c_library_at_every_length_alignment_and_overlap) {
  copy_sweep::for_each_copy([](copy_sweep::copy c) {
    auto ours = pattern(static_cast<unsigned>(c.n)), theirs = ours;
    void *r = boot::memmove(ours.data() + c.dst, ours.data() + c.src, c.n);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, c.n);
    ASSERT_EQ(r, ours.data() + c.dst);
    ASSERT_EQ(ours, theirs) << "dst " << c.dst << " src " << c.src << " n " << c.n;
  });
}

TEST(memmove, random_sweep_matches_the_c_library) {
  std::mt19937 rng(1107);
  for (int i = 0; i < 20000; i++) {
    size_t n = rng() % (copy_sweep::longest + 1);
    size_t dst = rng() % (copy_sweep::buffer_bytes - n), src = rng() % (copy_sweep::buffer_bytes - n);
    auto ours = pattern(i), theirs = ours;
    boot::memmove(ours.data() + dst, ours.data() + src, n);
    std::memmove(theirs.data() + dst, theirs.data() + src, n);
    ASSERT_EQ(ours, theirs) << "dst " << dst << " src " << src << " n " << n;
  }
}

TEST(memset, stores_the_low_byte_at_every_length_and_alignment_and_touches_nothing_else) {
  // Fill values whose bits above the low byte must not reach memory.
  const int values[] = {0, 0x5a, 0xff, 0x1a5, -1, static_cast<int>(0x80000080u)};
  for (int c : values) {
    for (size_t n : copy_sweep::lengths()) {
      for (size_t off = 8; off < 16; off++) {
        auto ours = pattern(static_cast<unsigned>(n)), theirs = ours;
        ASSERT_EQ(boot::memset(ours.data() + off, c, n), ours.data() + off);
        std::memset(theirs.data() + off, c, n);
        ASSERT_EQ(ours, theirs) << "off " << off << " n " << n << " c " << c;
      }
    }
  }
}

// The decompressor zeroes whole megabytes through memset, all in one string
// fill: its count must hold far past the lengths the sweep reaches.
TEST(memset, long_fills_match_the_c_library) {
  for (size_t n : {size_t{4099}, size_t{65541}, size_t{1} << 20}) {
    for (size_t off : {size_t{8}, size_t{13}}) {
      std::vector<unsigned char> ours(n + 32), theirs;
      for (size_t i = 0; i < ours.size(); i++) ours[i] = static_cast<unsigned char>(i * 37 + 1);
      theirs = ours;
      boot::memset(ours.data() + off, 0, n);
      std::memset(theirs.data() + off, 0, n);
      ASSERT_EQ(ours, theirs) << "off " << off << " n " << n;
    }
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
