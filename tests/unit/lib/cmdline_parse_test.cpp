// Parsers over a writable copy of the command line, and the character classes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "lib/cmdline.h"

namespace {

// One input line and what a single call must make of it: the name, the value and the text left for
// the next call.
struct split_case {
  const char *line;
  const char *param;
  const char *val;  // nullptr: no value
  const char *rest;
};

// The splitter removes a quote pair around the value or around the whole parameter, and blanks
// inside quotes do not end the parameter. In the third case the quotes enclose name and value
// together, so the '=' inside still splits them into "a" and "b c".
TEST(split_next_param, splits_off_one_parameter_honouring_double_quotes) {
  const split_case cases[] = {
      {"mem=4G  nokaslr", "mem", "4G", "nokaslr"},  // both blanks skipped
      {"a=\"x y\" b", "a", "x y", "b"},
      {"\"a=b c\" d", "a", "b c", "d"},
      {"nokaslr", "nokaslr", nullptr, ""},
      {"\"quoted word\" x", "quoted word", nullptr, "x"},
      {"=x y", "=x", nullptr, "y"},  // an '=' at the start belongs to the name
      {"a==b", "a", "=b", ""},
      {"a=b\xa0" "c", "a", "b", "c"},  // 0xa0 is a blank to the splitter
      {"a=b\tc", "a", "b", "c"},
      {"a=\"\" b", "a", "", "b"},
      {"a=\"x", "a", "x", ""},        // unclosed value quote
      {"\"a b", "a b", nullptr, ""},  // unclosed parameter quote
      {"\"\"", "", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"a=b \t ", "a", "b", ""},
  };
  for (const auto &c : cases) {
    // The splitter ends the pieces by writing into the text, so it gets a writable copy rather
    // than the literal. The copy is exactly as long as the line and its terminator.
    std::vector<char> copy(c.line, c.line + std::strlen(c.line) + 1);
    // A junk non-null value shows that the call itself stores nullptr when there is no value.
    char *param = nullptr, *val = reinterpret_cast<char *>(1);
    char *rest = boot::split_next_param(copy.data(), &param, &val);
    // The remainder has to stay inside the copy, at the latest on the terminator. For "nokaslr"
    // the copy has 8 bytes, so rest may be at most copy + 7.
    ASSERT_GE(rest, copy.data());
    ASSERT_LT(rest, copy.data() + copy.size());
    EXPECT_STREQ(param, c.param) << c.line;
    // A missing value and an empty one differ: "nokaslr" gives nullptr, while a="" gives a pointer
    // to an empty string.
    if (c.val)
      EXPECT_STREQ(val, c.val) << c.line;
    else
      EXPECT_EQ(val, nullptr) << c.line;
    EXPECT_STREQ(rest, c.rest) << c.line;
  }
}

// The splitter does not skip leading blanks. It returns an empty name and the same position, so a
// loop that failed to skip them first would never advance.
TEST(split_next_param, leaves_an_empty_or_blank_led_text_as_it_is) {
  // The literal is in two parts because 'a' is a hex digit and would otherwise be taken into the
  // \xa0 escape.
  for (const char *line : {"", " a", "\xa0" "a"}) {
    std::vector<char> copy(line, line + std::strlen(line) + 1);
    char *param = nullptr, *val = reinterpret_cast<char *>(1);
    EXPECT_EQ(boot::split_next_param(copy.data(), &param, &val), copy.data());
    EXPECT_EQ(param, copy.data());
    EXPECT_EQ(val, nullptr);
    EXPECT_STREQ(copy.data(), line);
  }
}

TEST(split_next_param, walks_a_whole_line) {
  char line[] = "  root=/dev/sda1 quiet  \"initrd=a b\" k=\"v w\"";
  std::vector<std::pair<std::string, std::string>> got;
  // One skip before the loop is enough, since each split also skips the blanks after its
  // parameter. The loop ends when the remainder is the terminator.
  for (char *p = boot::skip_whitespace(line); *p;) {
    char *param, *val;
    p = boot::split_next_param(p, &param, &val);
    got.emplace_back(param, val ? val : "<none>");
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"root", "/dev/sda1"}, {"quiet", "<none>"}, {"initrd", "a b"}, {"k", "v w"}};
  EXPECT_EQ(got, want);
}

TEST(skip_whitespace, skips_the_space_class_only) {
  char text[] = "\t\n\v\f\r \xa0x";
  // Seven bytes are skipped: five control blanks, the space and 0xa0. The control byte 0x1c below
  // is not in the space class and stops the scan at once.
  EXPECT_EQ(boot::skip_whitespace(text), text + 7);
  char ctl[] = "\x1c" "x";
  EXPECT_EQ(boot::skip_whitespace(ctl), ctl);
  char empty[] = "";
  EXPECT_EQ(boot::skip_whitespace(empty), empty);
}

// A match has to start at an item and end at a comma or the end of the list. The word itself may
// hold a comma, so "a,b" is found in "a,b,c", and the failed try on "debugx" does not stop the
// search.
TEST(word_in_comma_list, matches_whole_items_only) {
  struct {
    const char *list, *word;
    bool want;
  } cases[] = {
      {"nochunk,debug", "debug", true}, {"nochunk,debug", "deb", false}, {"debug", "debug", true},
      {"debugx,debug", "debug", true},  {"debug,", "debug", true},       {"abc", "abcd", false},
      {"", "debug", false},             {"a,b,c", "b", true},            {"a,b,c", "a,b", true},
      {"nochunk,", "x", false},
  };
  for (const auto &c : cases) EXPECT_EQ(boot::word_in_comma_list(c.list, c.word), c.want) << c.list << " / " << c.word;
}

TEST(parse_size_suffixed, multiplies_by_a_binary_suffix) {
  struct {
    const char *text;
    uint64_t value;
    // Offset of the first character not consumed. A suffix counts as consumed, so "1K@" ends at 2,
    // on the '@', while the unknown suffix in "5X" is left at 1.
    size_t end;
  } cases[] = {
      {"64M", 0x4000000, 3},       {"2g", 0x80000000, 2},      {"4096", 4096, 4},
      {"1k", 1024, 2},             {"1K@", 1024, 2},           {"3T", 3ull << 40, 2},
      {"1p", 1ull << 50, 2},       {"1E", 1ull << 60, 2},      {"0x10K", 0x4000, 5},
      {"0x1E", 0x1e, 4},           // hex digits are not suffixes
      {"010M", 8ull << 20, 4},     // octal
      {"5X", 5, 1},                {"", 0, 0},                 {"16E", 0, 3},  // wraps: no overflow check
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(boot::parse_size_suffixed(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
    // The end pointer is optional; passing nullptr must not change the value.
    EXPECT_EQ(boot::parse_size_suffixed(c.text, nullptr), c.value);
  }
}

TEST(char_class_table, matches_the_c_locale_for_ascii) {
  for (int c = 0; c < 128; c++) {
    uint8_t want = 0;
    if (std::isupper(c)) want |= boot::CT_UPPER;
    if (std::islower(c)) want |= boot::CT_LOWER;
    if (std::isdigit(c)) want |= boot::CT_DIGIT;
    if (std::iscntrl(c)) want |= boot::CT_CNTRL;
    if (std::ispunct(c)) want |= boot::CT_PUNCT;
    if (std::isspace(c)) want |= boot::CT_SPACE;
    // Only the letters a to f carry CT_HEX; digits have CT_DIGIT alone. 'A' is therefore CT_UPPER
    // | CT_HEX and '7' just CT_DIGIT.
    if (std::isxdigit(c) && std::isalpha(c)) want |= boot::CT_HEX;
    if (c == ' ') want |= boot::CT_HARD_SPACE;
    EXPECT_EQ(boot::char_class_table[c], want) << "byte " << c;
  }
}

TEST(char_class_table, classes_the_latin_1_half) {
  for (int c = 0x80; c < 0x100; c++) {
    uint8_t want;
    // The order of the tests matters: 0xd7 and 0xf7, the multiplication and division signs, must
    // be picked out before the letter ranges around them. Bytes 0x80 to 0x9f have no class, not
    // even CT_CNTRL.
    if (c < 0xa0)
      want = 0;
    else if (c == 0xa0)
      want = boot::CT_SPACE | boot::CT_HARD_SPACE;
    else if (c < 0xc0 || c == 0xd7 || c == 0xf7)
      want = boot::CT_PUNCT;
    else if (c < 0xdf)
      want = boot::CT_UPPER;
    else
      want = boot::CT_LOWER;
    EXPECT_EQ(boot::char_class_table[c], want) << "byte " << c;
  }
}

}  // namespace
