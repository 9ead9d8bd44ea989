// Number parsers: base detection, prefix parsing and the strict whole-text
// parse with its error codes.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lib/lib.h"

namespace {

// Base 0 asks the parser to detect the base from the text.
struct prefix_case {
  const char *text;
  unsigned base;
  uint64_t value;
  size_t end;  // offset of the first unparsed byte
};

// Overflow is no error here: 0x10000000000000001 is 2^64 + 1 and gives 1, with end still past all
// 19 characters. Text without a leading digit gives 0 and leaves end at the start.
TEST(parse_uint_prefix, detects_the_base_and_stops_at_the_first_non_digit) {
  const prefix_case cases[] = {
      {"0x1fz", 0, 0x1f, 4},
      {"0x", 0, 0, 1},    // no hex digit after 0x: base 8, the x ends the number
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},  {"09", 0, 0, 1},  // 9 is no octal digit
      {"12", 16, 0x12, 2}, {"0X1A", 16, 0x1a, 4}, {"0x", 16, 0, 2},  // base 16 skips 0x unconditionally
      {"0", 0, 0, 1},     {"42abc", 0, 42, 2}, {"ff", 10, 0, 0}, {"", 0, 0, 0},
      {"-5", 10, 0, 0},   // no sign
      {" 5", 10, 0, 0},   // no blanks
      {"777", 8, 0777, 3}, {"1010", 2, 10, 4}, {"Zz", 16, 0, 0},
      {"18446744073709551616", 10, 0, 20},  // 2^64 wraps to 0
      {"0x10000000000000001", 0, 1, 19},
  };
  for (const auto &c : cases) {
    // Starts as null so that a parser that never sets it fails the comparison below.
    char *end = nullptr;
    EXPECT_EQ(boot::parse_uint_prefix(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(end, c.text + c.end) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(boot::parse_uint_prefix(c.text, nullptr, c.base), c.value);  // end is optional
  }
}

TEST(parse_uint_prefix, agrees_with_strtoull_on_numbers_in_every_notation) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; i++) {
    // The random shift of 0 to 63 bits spreads the values over all lengths; unshifted, nearly all
    // would have close to 20 decimal digits.
    uint64_t v = rng() >> (rng() % 64);
    // The # flag writes the 0x, 0X or 0 that base detection relies on. The longest text is octal,
    // 23 characters with its leading 0, so the mark and terminator fit in 40 bytes.
    for (const char *fmt : {"%" PRIu64, "%#" PRIx64, "%#" PRIX64, "%#" PRIo64}) {
      char text[40];
      std::snprintf(text, sizeof text, fmt, v);
      // No base has ! as a digit, so both parsers must stop on it.
      std::strcat(text, "!");
      char *mine, *ref;
      uint64_t got = boot::parse_uint_prefix(text, &mine, 0);
      ASSERT_EQ(got, std::strtoull(text, &ref, 0)) << text;
      ASSERT_EQ(mine, ref) << text;
    }
  }
}

// A minus counts as parsed even with no digit after it: "-" and "--1" both give 0 with end at 1.
// The last row's magnitude, 2^63, is one more than INT64_MAX, yet the result must be exact.
TEST(parse_int_prefix, negates_after_a_leading_minus) {
  struct {
    const char *text;
    unsigned base;
    int64_t value;
    size_t end;
  } cases[] = {{"-12", 10, -12, 3}, {"-0x10", 0, -16, 5}, {"12", 0, 12, 2}, {"-", 10, 0, 1},
               {"--1", 10, 0, 1}, {"-9223372036854775808", 10, INT64_MIN, 20}};
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(boot::parse_int_prefix(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
}

// Malformed text gives -22 and a value past 64 bits gives -34. One leading plus and one final
// newline are allowed, but a newline alone is not a number. On the base 17 row: a value below 2^60
// can take another hex digit, as 16 * (2^60 - 1) + 15 is 2^64 - 1, but multiplying by 17 can
// overflow.
TEST(parse_u64_strict, accepts_whole_numbers_and_reports_invalid_or_out_of_range_text) {
  struct {
    const char *text;
    unsigned base;
    int ret;
    uint64_t value;
  } cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, -34, 0},
      {"99999999999999999999x", 10, -34, 0},  // overflow is reported before the trailing text
      {"0xffffffffffffffff", 0, 0, UINT64_MAX},
      {"0x10000000000000000", 0, -34, 0},
      {"01777777777777777777777", 0, 0, UINT64_MAX},
      {"02000000000000000000000", 0, -34, 0},
      {"12\n", 0, 0, 12},
      {"12 ", 0, -22, 0},
      {"12\n\n", 0, -22, 0},
      {"", 0, -22, 0},
      {"\n", 0, -22, 0},
      {"+0x10", 0, 0, 16},
      {"+", 10, -22, 0},
      {"++1", 10, -22, 0},
      {"-1", 10, -22, 0},
      {"0x", 0, -22, 0},
      {"0x", 16, -22, 0},
      {"0x1f", 16, 0, 0x1f},
      {"ff", 16, 0, 0xff},
      {"0", 0, 0, 0},
      {"0777", 0, 0, 0777},
      {"8", 8, -22, 0},
      {"zz", 36, -22, 0},                  // digits are 0-9 and a-f only
      {"ffffffffffffffffff", 17, -34, 0},  // above base 16, 2^60 is no safe threshold
  };
  for (const auto &c : cases) {
    // No accepted row expects this value, so it shows whether a failed parse wrote to the result.
    uint64_t result = 0xdeadbeef;
    EXPECT_EQ(boot::parse_u64_strict(c.text, c.base, &result), c.ret) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(result, c.ret == 0 ? c.value : 0xdeadbeef) << '"' << c.text << '"';  // written only on success
    uint64_t alias = 0;
    EXPECT_EQ(boot::parse_ulong_strict(c.text, c.base, &alias), c.ret);
  }
}

}  // namespace
