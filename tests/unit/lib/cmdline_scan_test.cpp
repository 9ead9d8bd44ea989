// The scanners that read the command line in place: value lookup, word
// position, the 64 KiB scan bound, and the lookups through the boot block.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "block_cmdline.h"
#include "boot/globals.h"
#include "lib/cmdline.h"

namespace {

struct value_case {
  const char *line, *option;
  int bufsize;
  int want;
  const char *value;
};

TEST(cmdline_value_lookup, finds_the_last_value_and_cuts_it_to_the_buffer) {
  const value_case cases[] = {
      {"console=ttyS0 console=uart,io,0x3f8", "console", 32, 13, "uart,io,0x3f8"},  // last one wins
      {"earlyprintk=115200", "earlyprintk", 4, 6, "115"},  // cut, full length reported
      {"foo=", "foo", 8, 0, ""},
      {"foo", "foo", 8, -1, ""},  // a bare word is no option
      {"foo=abc foo=", "foo", 8, 0, ""},
      {"foo=1 foo", "foo", 8, 1, "1"},
      {"xfoo=1 fo=2 foox=3", "foo", 8, -1, ""},
      {"a=1\tfoo=x\ny", "foo", 8, 1, "x"},       // tab and newline separate
      {"foo=1\x01" "bar", "foo", 8, 1, "1"},     // so does any control byte
      {"foo=a\xa0" "b", "foo", 8, 3, "a\xa0" "b"},  // 0xa0 does not
      {"foo=a=b", "foo", 8, 3, "a=b"},
      {"=abc x", "", 8, 3, "abc"},  // an empty name matches a word that starts with '='
      {"  acpi=off  ", "acpi", 8, 3, "off"},
      {"", "foo", 8, -1, ""},
      {"foo=abc", "foo", 1, 3, ""},
  };
  for (const auto &c : cases) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(boot::cmdline_value_lookup(c.line, c.option, buf, c.bufsize), c.want) << c.line;
    EXPECT_STREQ(buf, c.value) << c.line;
  }
}

TEST(cmdline_value_lookup, leaves_a_buffer_of_size_zero_alone_and_reports_a_missing_line) {
  char buf[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(boot::cmdline_value_lookup("foo=bar", "foo", buf, 0), 3);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(boot::cmdline_value_lookup(nullptr, "foo", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(cmdline_word_position, finds_the_first_whole_word) {
  struct {
    const char *line, *word;
    int want;
  } cases[] = {
      {"quiet nokaslr", "nokaslr", 7},
      {"nokas nokaslr", "nokaslr", 7},  // a word cut short by a blank does not hide the next
      {"nokaslr=1", "nokaslr", 0},
      {"xnokaslr", "nokaslr", 0},
      {"nokaslrx nokaslr", "nokaslr", 10},
      {"a b nokaslr", "nokaslr", 5},  // ends the line
      {"nokaslr nokaslr", "nokaslr", 1},
      {"\tnokaslr\n", "nokaslr", 2},
      {"a\x01nokaslr", "nokaslr", 3},
      {"a\xa0nokaslr", "nokaslr", 0},  // 0xa0 is no separator here
      {"nokas", "nokaslr", 0},
      {"", "nokaslr", 0},
      {"a b", "", 0},  // an empty word never matches
      {"mem_encrypt=on", "mem_encrypt=on", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(boot::cmdline_word_position(c.line, c.word), c.want) << c.line;
  EXPECT_EQ(boot::cmdline_word_position(nullptr, "nokaslr"), -1);
}

// A region whose last page faults: a scanner that reads at or past
// (line start & ~0xf) + 64 KiB dies instead of passing quietly.
class scan_bound : public ::testing::Test {
 protected:
  static constexpr size_t span = 0x10000;
  void SetUp() override {
    void *p = mmap(nullptr, span + 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<char *>(p);
    ASSERT_EQ(mprotect(base + span, 0x1000, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base, span + 0x1000); }
  // Fills from `at` up to the guard page with `text` repeated, no terminator.
  void fill(char *at, const std::string &text) {
    for (char *p = at; p < base + span; p++) *p = text[(p - at) % text.size()];
  }
  char *base = nullptr;
};

TEST_F(scan_bound, value_lookup_stops_at_the_bound) {
  std::memset(base, 'v', span);
  std::memcpy(base, "opt=", 4);
  char buf[8];
  EXPECT_EQ(boot::cmdline_value_lookup(base, "opt", buf, sizeof buf), int(span - 4));
  EXPECT_STREQ(buf, "vvvvvvv");
  // The bound counts from the start rounded down to 16 bytes.
  EXPECT_EQ(boot::cmdline_value_lookup(base + 0xf, "vvv", buf, sizeof buf), -1);
}

TEST_F(scan_bound, word_position_stops_at_the_bound) {
  fill(base, "a ");
  // The word's last byte is the last readable one: it cannot be seen to end.
  std::memcpy(base + span - 7, "nokaslr", 7);
  EXPECT_EQ(boot::cmdline_word_position(base, "nokaslr"), 0);
  EXPECT_EQ(boot::cmdline_word_position(base + 9, "nokaslr"), 0);
  std::memcpy(base + span - 8, "nokaslr ", 8);
  EXPECT_EQ(boot::cmdline_word_position(base + 9, "nokaslr"), int(span - 8 - 9 + 1));
}

TEST_F(scan_bound, a_terminator_ends_the_scan_before_the_bound) {
  fill(base, "x ");
  std::memcpy(base + 100, "opt=5", 6);
  char buf[4];
  EXPECT_EQ(boot::cmdline_value_lookup(base + 100, "opt", buf, sizeof buf), 1);
  EXPECT_EQ(boot::cmdline_word_position(base + 100, "x"), 0);
}

class boot_block_line : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = boot::active_boot_params;
    std::memset(&block, 0, sizeof block);
    boot::active_boot_params = &block;
  }
  void TearDown() override { boot::active_boot_params = saved; }
  void point_at(const char *line) {
    boot::test::set_cmdline_address(block, reinterpret_cast<uint64_t>(line));
  }
  boot::boot_params block;
  boot::boot_params *saved = nullptr;
};

TEST_F(boot_block_line, finds_a_line_above_4_gib_through_the_extended_word) {
  static const char line[] = "quiet console=ttyS1,9600 nokaslr";
  point_at(line);
  ASSERT_NE(block.ext_cmd_line_ptr, 0u) << "the host placed the line below 4 GiB";
  EXPECT_EQ(boot::boot_cmdline_address(), reinterpret_cast<uint64_t>(line));
  char buf[16];
  EXPECT_EQ(boot::boot_option_value("console", buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "ttyS1,9600");
  EXPECT_EQ(boot::boot_option_position("nokaslr"), 26);
}

TEST_F(boot_block_line, a_block_without_a_line_has_no_options) {
  char buf[4] = "##";
  EXPECT_EQ(boot::boot_option_value("console", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(boot::boot_option_position("nokaslr"), -1);
}

}  // namespace
