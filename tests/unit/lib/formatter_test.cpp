// Where the formatter deliberately differs from the C library, its UTF-16
// conversions, and the reciprocal arithmetic of its decimal conversion.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/formatter.h"

namespace {

struct formatted {
  std::string text;  // the bytes before the terminator the formatter placed
  int count;
};

template <class... A>
formatted format(size_t size, const char *fmt, A... args) {
  std::vector<char> buffer(size + 16, '\x5a');
  int n = boot::stub_snprintf(buffer.data(), size, fmt, args...);
  size_t end = size ? std::min<size_t>((size_t)n, size - 1) : 0;
  EXPECT_TRUE(size == 0 || buffer[end] == 0) << fmt;
  for (size_t i = size; i < buffer.size(); i++) EXPECT_EQ(buffer[i], '\x5a') << fmt << ": byte " << i << " written";
  return {std::string(buffer.data(), end), n};
}

struct difference_case {
  const char *format;
  uint64_t argument;
  std::string output;
  int count;
};

TEST(formatter, places_where_it_differs_from_the_c_library_or_the_c_library_leaves_it_open) {
  static const char ab[] = "ab";
  const difference_case cases[] = {
      {"%#x", 0, "0x0", 3},
      {"%#X", 0, "0X0", 3},
      {"%#.0x", 0, "", 0},
      {"%#5x", 0, "  0x0", 5},
      {"%p", 4096, "0000000000001000", 16},
      {"%p", UINT64_MAX, "ffffffffffffffff", 16},
      {"%#p", 0, "0x0000000000000000", 18},
      {"%.4p", 0xbeef, "beef", 4},
      {"%20p", 1, "    0000000000000001", 20},
      {"%+p", 5, "0000000000000005", 16},
      {"%c", 0, std::string(1, '\0'), 1},
      {"%lc", 0, "", 0},
      {"%3lc", 0, "   ", 3},
      {"%lc", 0xe9, "\xc3\xa9", 2},
      {"%lc", 0x1f600, "\xef\x98\x80", 3},  // only the low 16 bits are a unit
      {"%lc", 0xd800, "\xef\xbf\xbd", 3},
      {"%.1lc", 0xe9, "\xc3\xa9", 2},  // precision is ignored
      {"%05c", 'a', "    a", 5},
      {"%05s", (uint64_t)(uintptr_t)ab, "   ab", 5},
      {"%+#5s", (uint64_t)(uintptr_t)ab, "   ab", 5},
      {"%s", 0, "(null)", 6},
      {"%8s", 0, "  (null)", 8},
      {"%.6s", 0, "(null)", 6},
      {"%.3s", 0, "", 0},
      {"%ls", 0, "(null)", 6},
      {"%.5ls", 0, "", 0},
      // Unsupported conversions end the output where they stand.
      {"abc%fdef", 0, "abc", 3},
      {"abc%", 0, "abc", 3},
      {"abc%-08.3", 0, "abc", 3},
      {"x%zuy", 7, "x", 1},
      {"x%jdy", 7, "x", 1},
      {"x%Lfy", 7, "x", 1},
      {"x%5%y", 7, "x", 1},
      {"x%hlxy", 7, "x", 1},
      {"x%lllxy", 7, "x", 1},
      {"x%qdy", 7, "x", 1},
      {"%%%d%%", 9, "%9%", 3},
  };
  for (const auto &c : cases) {
    formatted f = format(64, c.format, c.argument);
    EXPECT_EQ(f.text, c.output) << c.format;
    EXPECT_EQ(f.count, c.count) << c.format;
  }
  EXPECT_EQ(format(64, "%*d|", -4, 7).text, "7   |");
  EXPECT_EQ(format(64, "%-*d|", -4, 7).text, "7   |");
}

TEST(formatter, nothing_is_written_with_size_0_and_size_1_keeps_only_the_terminator) {
  EXPECT_EQ(boot::stub_snprintf(nullptr, 0, "%d and %s", 12345, "more"), 14);
  char one = 'x';
  EXPECT_EQ(boot::stub_snprintf(&one, 1, "%d", 12345), 5);
  EXPECT_EQ(one, 0);
}

// The caller's argument list is read through a copy: handing the same list
// in twice formats the same arguments twice.
int format_twice(char *a, char *b, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  boot::stub_vsnprintf(a, 32, fmt, args);
  int n = boot::stub_vsnprintf(b, 32, fmt, args);
  va_end(args);
  return n;
}

TEST(formatter, leaves_the_callers_argument_list_as_it_was) {
  char a[32], b[32];
  EXPECT_EQ(format_twice(a, b, "%d-%s-%lx", 42, "x", 0xabcdefUL), 11);
  EXPECT_STREQ(a, "42-x-abcdef");
  EXPECT_STREQ(b, "42-x-abcdef");
}

const char16_t mixed[] = {u'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 0};
const std::string mixed_utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";

TEST(formatter, utf16_strings_become_utf8_and_precision_counts_whole_characters) {
  struct {
    const char *format;
    std::string output;
  } cases[] = {
      {"%ls", mixed_utf8},
      {"%.0ls", ""},
      {"%.3ls", mixed_utf8.substr(0, 3)},
      {"%.5ls", mixed_utf8.substr(0, 3)},  // the euro sign needs 3 more
      {"%.6ls", mixed_utf8.substr(0, 6)},
      {"%.9ls", mixed_utf8.substr(0, 6)},  // 3 left: a high surrogate is not taken
      {"%.10ls", mixed_utf8},
      {"%12ls", "  " + mixed_utf8},
      {"%-12ls|", mixed_utf8 + "  |"},
  };
  for (const auto &c : cases) {
    formatted f = format(64, c.format, mixed);
    EXPECT_EQ(f.text, c.output) << c.format;
    EXPECT_EQ(f.count, (int)c.output.size()) << c.format;
  }
}

TEST(formatter, lone_surrogates_become_the_replacement_character) {
  const char16_t lone_high[] = {0xd800, u'x', 0};
  const char16_t lone_low[] = {0xdc00, 0};
  const char16_t high_at_end[] = {u'a', 0xdbff, 0};
  const char16_t swapped[] = {0xdc00, 0xd800, 0};
  EXPECT_EQ(format(64, "%ls", lone_high).text, "\xef\xbf\xbdx");
  EXPECT_EQ(format(64, "%ls", lone_low).text, "\xef\xbf\xbd");
  EXPECT_EQ(format(64, "%ls", high_at_end).text, "a\xef\xbf\xbd");
  EXPECT_EQ(format(64, "%ls", swapped).text, "\xef\xbf\xbd\xef\xbf\xbd");
  // A lone high surrogate still needs four bytes of precision to be taken.
  EXPECT_EQ(format(64, "%.3ls", lone_low).text, "\xef\xbf\xbd");
  EXPECT_EQ(format(64, "%.3ls", lone_high).text, "");
  EXPECT_EQ(format(64, "%.4ls", lone_high).text, "\xef\xbf\xbdx");
}

TEST(formatter, a_multibyte_character_cut_at_the_buffer_end_is_left_out_whole) {
  const char16_t ab_euro[] = {u'a', u'b', 0x20ac, 0};
  const char16_t a_pair[] = {u'a', 0xd83d, 0xde00, 0};
  struct {
    const char16_t *text;
    size_t size;
    std::string stored;
    int count;
  } cases[] = {
      {ab_euro, 5, "ab", 5},  // the euro's last byte would take the terminator's place
      {ab_euro, 6, "ab\xe2\x82\xac", 5},
      {ab_euro, 4, "ab", 5},
      {ab_euro, 3, "ab", 5},
      {a_pair, 5, "a", 5},
      {a_pair, 6, "a\xf0\x9f\x98\x80", 5},
      {a_pair, 2, "a", 5},
  };
  for (const auto &c : cases) {
    formatted f = format(c.size, "%ls", c.text);
    EXPECT_EQ(std::string(f.text.c_str()), c.stored) << "size " << c.size;
    EXPECT_EQ(f.count, c.count) << "size " << c.size;
  }
  // What follows a cut character is counted, not stored.
  char buffer[8];
  EXPECT_EQ(boot::stub_snprintf(buffer, 5, "%lsz", ab_euro), 6);
  EXPECT_STREQ(buffer, "ab");
}

// A UTF-16 text bounded by its precision need not be terminated: the measure
// stops once the precision is used up, before reading another unit. The text
// sits at the very end of a page followed by an inaccessible one.
TEST(formatter, utf16_measure_reads_no_unit_past_the_precision) {
  long page = sysconf(_SC_PAGESIZE);
  auto *area = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  auto place = [&](std::initializer_list<char16_t> units) {
    auto *at = (char16_t *)(area + page) - units.size();
    std::copy(units.begin(), units.end(), at);
    return at;
  };
  EXPECT_EQ(format(32, "%.3ls", place({u'a', u'b', u'c'})).text, "abc");
  EXPECT_EQ(format(32, "%.6ls", place({0x20ac, 0x20ac})).text, "\xe2\x82\xac\xe2\x82\xac");
  EXPECT_EQ(format(32, "%.5ls", place({u'a', 0xd83d, 0xde00})).text, "a\xf0\x9f\x98\x80");
  EXPECT_EQ(format(32, "%.*ls", 2, place({u'x', 0xe9})).text, "x");
  munmap(area, 2 * page);
}

TEST(formatter_digits, put_4_digits_writes_every_value_below_10000) {
  for (uint32_t v = 0; v < 10000; v++) {
    char digits[4];
    boot::put_4_digits(digits + 4, v);
    char expected[5];
    snprintf(expected, sizeof expected, "%04u", v);
    ASSERT_EQ(std::string(digits, 4), expected);
  }
}

// The quotient (value x 879609303) >> 43 is non-decreasing in value, so it is
// value / 10000 over a whole block of 10000 values exactly when it is right
// at the block's first and last value. Checking both ends of every block
// below the limit proves the reciprocal over the whole range the decimal
// conversion feeds it (its sums stay below the limit, asserted at compile
// time where they are formed).
TEST(formatter_digits, put_digit_group_is_exact_below_its_limit) {
  char digits[4];
  for (uint32_t block = 0; block * 10000ull + 9999 < boot::put_digit_group_limit; block++) {
    ASSERT_EQ(boot::put_digit_group(digits + 4, block * 10000), block);
    ASSERT_EQ(std::string(digits, 4), "0000");
    ASSERT_EQ(boot::put_digit_group(digits + 4, block * 10000 + 9999), block) << block;
    ASSERT_EQ(std::string(digits, 4), "9999");
  }
  for (uint32_t v = boot::put_digit_group_limit / 10000 * 10000; v < boot::put_digit_group_limit; v++)
    ASSERT_EQ(boot::put_digit_group(digits + 4, v), v / 10000) << v;
  // The limit is tight: the reciprocal's first wrong quotient is there.
  EXPECT_NE(boot::put_digit_group(digits + 4, boot::put_digit_group_limit), boot::put_digit_group_limit / 10000);
}

}  // namespace
