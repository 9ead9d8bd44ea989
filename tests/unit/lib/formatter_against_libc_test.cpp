// The formatter against the host C library on everything where the two are
// meant to agree: integer conversions with every flag set, widths and
// precisions (literal and through '*'), the length qualifiers, boundary
// values, byte strings and characters, into buffers of every size class.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "lib/formatter.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

constexpr size_t buffer_sizes[] = {0, 1, 2, 7, 24, 400};
constexpr size_t arena = 512;

// Formats with both and compares the result and every byte of the buffer,
// bytes past the terminator included (both must leave them alone).
template <class... A>
void expect_same(const char *format, A... args) {
  for (size_t size : buffer_sizes) {
    std::vector<char> ours(arena, '\x5a'), theirs(arena, '\x5a');
    int ours_n = boot::stub_snprintf(ours.data(), size, format, args...);
    int theirs_n = std::snprintf(theirs.data(), size, format, args...);
    ASSERT_EQ(ours_n, theirs_n) << "format \"" << format << "\" size " << size;
    ASSERT_EQ(ours, theirs) << "format \"" << format << "\" size " << size << ": got \""
                            << std::string(ours.data(), std::min<size_t>(size, arena)).c_str() << "\"";
  }
}

const std::vector<uint64_t> boundary_values = {
    0, 1, 7, 8, 9, 10, 15, 16, 99, 100, 127, 128, 255, 256, 511, 4095, 4096, 9999, 10000,
    32767, 32768, 65535, 65536, 65543, 99999999, 100000000, 999999999, 1000000000,
    1128869999, 2147483647, 2147483648u, 4294967295u, 4294967296ull, 281474976710655ull,
    281474976710656ull, 999999999999ull, 1000000000000ull, 9999999999999999ull, 10000000000000000ull,
    0x123456789abcdef0ull, 9223372036854775807ull, 9223372036854775808ull,
    9999999999999999999ull, 10000000000000000000ull, 18446744073709551615ull,
    // negative values as their two's complement
    (uint64_t)-1, (uint64_t)-2, (uint64_t)-128, (uint64_t)-129, (uint64_t)-32768, (uint64_t)-65536,
    (uint64_t)INT32_MIN, (uint64_t)INT64_MIN + 1};

// The flag sets as format text: every subset of the five flags.
std::vector<std::string> flag_sets() {
  std::vector<std::string> out;
  const char flags[] = "-+ #0";
  for (int mask = 0; mask < 32; mask++) {
    std::string s;
    for (int i = 0; i < 5; i++)
      if (mask & (1 << i)) s += flags[i];
    out.push_back(s);
  }
  return out;
}

template <class T>
void expect_same_value(const std::string &format, uint64_t v) {
  expect_same(format.c_str(), (T)v);
}

TEST(formatter_against_libc, integer_conversions_flags_widths_precisions_qualifiers) {
  const char *widths[] = {"", "1", "6", "25"};
  const char *precisions[] = {"", ".", ".0", ".1", ".4", ".22"};
  const char *qualifiers[] = {"", "hh", "h", "l", "ll"};
  for (char conversion : std::string("diuoxX")) {
    for (const std::string &flags : flag_sets()) {
      for (const char *width : widths) {
        for (const char *precision : precisions) {
          for (const char *q : qualifiers) {
            std::string format = "<%" + flags + width + precision + q + conversion + ">";
            for (uint64_t v : boundary_values) {
              // The alternate hexadecimal form of zero is a known difference
              // (checked in the table of differences).
              bool hex = conversion == 'x' || conversion == 'X';
              uint64_t truncated = q[0] == 'l' ? v : q[0] == 'h' ? (q[1] ? (uint8_t)v : (uint16_t)v) : (uint32_t)v;
              if (hex && flags.find('#') != std::string::npos && truncated == 0) continue;
              if (q[0] == 'l') {
                expect_same_value<long long>(format, v);
              } else {
                expect_same_value<int>(format, v);
              }
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

TEST(formatter_against_libc, width_and_precision_through_star_negative_too) {
  const int stars[] = {INT_MIN + 1, -30, -7, -1, 0, 1, 3, 12};
  const char *formats[] = {"[%*d]", "[%-*d]", "[%0*d]", "[%.*d]", "[%*.*d]", "[%0*.*d]", "[%#*.*x]",
                           "[%+*.*i]", "[%*.*o]", "[%*.*s]", "[%-*c]", "[%*c]"};
  for (const char *format : formats) {
    for (int a : stars) {
      for (int b : stars) {
        // The most negative star only as a precision: as a width it would
        // ask for 2^31 bytes.
        if (a == INT_MIN + 1) continue;
        std::string f = format;
        int stars_in = (int)std::count(f.begin(), f.end(), '*');
        bool str = f[f.size() - 2] == 's';
        bool chr = f[f.size() - 2] == 'c';
        if (stars_in == 1 && b != 0) continue;
        if (stars_in == 1) {
          if (str) expect_same(format, a, "text");
          else if (chr) expect_same(format, a, 'q');
          else for (int v : {0, 5, -5, 123456}) expect_same(format, a, v);
        } else {
          if (str) expect_same(format, a, b, "some text");
          else
            for (int v : {0, 5, -5, 123456})
              if (v || f.find('#') == std::string::npos) expect_same(format, a, b, v);
        }
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(formatter_against_libc, random_64_bit_values) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 20000; i++) {
    uint64_t v = rng() >> (rng() % 64);
    for (const char *format : {"%llu", "%lld", "%llo", "%llx", "%lX", "%li", "%-+25lld", "%030llu"}) {
      expect_same(format, (long long)v);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(formatter_against_libc, strings_and_characters) {
  const char *texts[] = {"", "a", "hello", "a longer text that will not fit a small buffer"};
  const char *specs[] = {"%s", "%-s", "%3s", "%-3s", "%20s", "%-20s", "%.0s", "%.2s", "%.30s", "%8.3s", "%-8.3s",
                         "%.s", "%hs", "%hhs", "%lls"};
  for (const char *spec : specs) {
    for (const char *text : texts) {
      std::string format = std::string("<") + spec + ">";
      // The C library has no %hs, %hhs, %lls; ours reads them as byte strings.
      std::string theirs_format = format;
      for (const char *q : {"hh", "ll", "h"}) {
        auto at = theirs_format.find(std::string(q) + "s");
        if (at != std::string::npos) {
          theirs_format.erase(at, strlen(q));
          break;
        }
      }
      char ours[80], theirs[80];
      for (size_t size : buffer_sizes) {
        if (size > sizeof ours) continue;
        memset(ours, 0x5a, sizeof ours);
        memset(theirs, 0x5a, sizeof theirs);
        EXPECT_EQ(boot::stub_snprintf(ours, size, format.c_str(), text),
                  std::snprintf(theirs, size, theirs_format.c_str(), text))
            << format;
        EXPECT_EQ(0, memcmp(ours, theirs, sizeof ours)) << format << " " << text << " size " << size;
      }
    }
  }
  for (int c : {(int)'a', (int)'Z', (int)' ', 0, 0x7f, 0x80, 0xff, 0x141}) {
    for (const char *spec : {"<%c>", "<%3c>", "<%-3c>", "<%.0c>", "<%hhc>", "<%hc>"}) expect_same(spec, c);
  }
  expect_same("%% %%%% plain text %c%c", 'o', 'k');
}

}  // namespace
