// String routines against the host C library, and where they differ from
// it (strncmp's -1/0/1, strcmp's byte difference), against the exact result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lib/lib.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Short strings over a tiny alphabet so that matches and near-matches are
// common; 0xe9 and 0x80 check that bytes compare as unsigned.
std::string random_text(std::mt19937 &rng, size_t max_len) {
  static const char alphabet[] = {'a', 'b', 'c', '\x80', '\xe9'};
  std::string s(rng() % (max_len + 1), 'a');
  for (auto &ch : s) ch = alphabet[rng() % sizeof alphabet];
  return s;
}

TEST(strlen, counts_bytes_before_the_terminator) {
  for (const char *s : {"", "a", "hello world", "\xff\x80"}) EXPECT_EQ(boot::strlen(s), std::strlen(s)) << s;
}

TEST(strnlen, stops_at_the_terminator_or_the_limit) {
  struct {
    const char *s;
    size_t max, want;
  } cases[] = {{"", 5, 0}, {"abc", 0, 0}, {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 4, 3}, {"abc", SIZE_MAX, 3}};
  for (const auto &c : cases) EXPECT_EQ(boot::strnlen(c.s, c.max), c.want) << c.s << " " << c.max;
  // The limit keeps it from reading past an unterminated buffer.
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(boot::strnlen(unterminated, 4), 4u);
}

TEST(strnlen, random_sweep_matches_the_c_library) {
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; i++) {
    std::string s = random_text(rng, 10);
    size_t max = rng() % 14;
    ASSERT_EQ(boot::strnlen(s.c_str(), max), ::strnlen(s.c_str(), max)) << s << " " << max;
  }
}

TEST(strcmp, returns_the_unsigned_difference_of_the_first_differing_bytes) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"a", "ab", -'b'},      {"ab", "a", 'b'},   {"abc", "abc", 0}, {"", "", 0},
      {"abd", "abc", 1},      {"\x80", "\x01", 0x7f},  // unsigned: 0x80 is above 0x01
      {"x\xff", "x", 0xff},
  };
  for (const auto &c : cases) EXPECT_EQ(boot::strcmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(strncmp, returns_minus_one_zero_or_one) {
  struct {
    const char *a, *b;
    size_t n;
    int want;
  } cases[] = {
      {"ab", "ac", 1, 0}, {"a", "b", 5, -1}, {"b", "a", 5, 1},   {"abc", "abd", 0, 0},
      {"abc", "abc", 10, 0}, {"ab", "abc", 3, -1}, {"\x80", "\x01", 1, 1},
      {"same\0x", "same\0y", 6, 0},  // nothing after a common terminator counts
  };
  for (const auto &c : cases) EXPECT_EQ(boot::strncmp(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n " << c.n;
}

TEST(strcmp_strncmp, random_sweep_agrees_with_the_c_library_in_sign) {
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; i++) {
    std::string a = random_text(rng, 6), b = random_text(rng, 6);
    if (rng() % 3 == 0) b = a.substr(0, rng() % (a.size() + 1)) + random_text(rng, 2);
    size_t n = rng() % 9;
    int got = boot::strcmp(a.c_str(), b.c_str());
    ASSERT_EQ(sign(got), sign(std::strcmp(a.c_str(), b.c_str()))) << a << " vs " << b;
    size_t k = 0;
    while (a[k] && a[k] == b[k]) k++;
    ASSERT_EQ(got, int(static_cast<unsigned char>(a[k])) - int(static_cast<unsigned char>(b[k])));
    int gotn = boot::strncmp(a.c_str(), b.c_str(), n);
    ASSERT_EQ(gotn, sign(std::strncmp(a.c_str(), b.c_str(), n))) << a << " vs " << b << " n " << n;
  }
}

TEST(strstr, finds_the_first_occurrence) {
  struct {
    const char *hay, *needle;
    long want;  // offset into hay, -1 for null
  } cases[] = {
      {"abc", "", 0},  {"", "", 0},  // the empty needle wins even over an empty haystack
      {"", "a", -1},   {"abcabc", "cab", 2}, {"abcabc", "abc", 0}, {"ab", "abc", -1},
      {"aab", "ab", 1}, {"abcabd", "abd", 3}, {"xyz", "q", -1},   {"abc", "c", 2},
  };
  for (const auto &c : cases) {
    char *got = boot::strstr(c.hay, c.needle);
    if (c.want < 0)
      EXPECT_EQ(got, nullptr) << c.hay << " / " << c.needle;
    else
      EXPECT_EQ(got, c.hay + c.want) << c.hay << " / " << c.needle;
  }
}

TEST(strstr, random_sweep_matches_the_c_library) {
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; i++) {
    std::string hay = random_text(rng, 12), needle = random_text(rng, 3);
    ASSERT_EQ(boot::strstr(hay.c_str(), needle.c_str()), std::strstr(hay.c_str(), needle.c_str()))
        << hay << " / " << needle;
  }
}

TEST(strchr, searches_through_the_terminator) {
  const char *s = "abc\xe9";
  EXPECT_EQ(boot::strchr(s, 0), s + 4);  // finds the terminator
  EXPECT_EQ(boot::strchr(s, 'c'), s + 2);
  EXPECT_EQ(boot::strchr(s, 'z'), nullptr);
  EXPECT_EQ(boot::strchr(s, 0xe9), s + 3);         // compared as (char) c
  EXPECT_EQ(boot::strchr(s, 0x100 + 'b'), s + 1);  // only the low byte counts
}

TEST(strchr, random_sweep_matches_the_c_library) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; i++) {
    std::string s = random_text(rng, 8);
    int c = static_cast<int>(rng() % 0x300) - 0x100;
    if (rng() % 8 == 0) c = 0;
    if (rng() % 4 == 0) c = static_cast<unsigned char>(s.empty() ? 'a' : s[rng() % s.size()]);
    ASSERT_EQ(boot::strchr(s.c_str(), c), std::strchr(s.c_str(), c)) << s << " c " << c;
  }
}

}  // namespace
