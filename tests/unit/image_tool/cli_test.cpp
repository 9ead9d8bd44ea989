// mkbootimage as a user calls it: help on standard output with status 0,
// and every malformed call refused with status 2 and one line that says what
// was expected.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "command_output.h"

namespace {

struct cli_case {
  const char *name;
  std::string args;
  int status;
  const char *out;  // a line standard output must contain ("" for nothing)
  const char *err;  // a line standard error must contain ("" for nothing)
};

std::string tmp_dir() { return testing::TempDir(); }

const std::string kernel = TESTKERNEL_FILE;

std::vector<cli_case> cases() {
  const std::string files = " " + tmp_dir() + "p.bin " + tmp_dir() + "p.S";
  const char *level_rule = "mkbootimage: LEVEL must be a whole number from -131072 to 22 (zstd's compression levels)";
  return {
      {"help", "--help", 0, "usage: mkbootimage payload KERNEL PAYLOAD.bin PAYLOAD.S [LEVEL]", ""},
      {"help_short", "-h", 0, "       mkbootimage assemble IMAGE.elf SETUP.bin KERNEL OUT", ""},
      {"help_explains_level", "--help", 0, "LEVEL     the zstd compression level of the payload", ""},
      {"help_gives_level_range", "--help", 0, "a whole number from -131072 to", ""},
      {"no_subcommand", "", 2, "", "mkbootimage: needs a subcommand, payload or assemble (see mkbootimage --help)"},
      {"unknown_subcommand", "pack a b c", 2, "",
       "mkbootimage: unknown subcommand 'pack'; expected payload or assemble (see mkbootimage --help)"},
      {"payload_too_few", "payload " + kernel, 2, "",
       "mkbootimage: expected 3 or 4 arguments, got 1 (usage: mkbootimage payload KERNEL PAYLOAD.bin PAYLOAD.S "
       "[LEVEL])"},
      {"payload_too_many", "payload " + kernel + files + " 19 x", 2, "", "expected 3 or 4 arguments, got 5"},
      {"assemble_too_few", "assemble a b c", 2, "",
       "mkbootimage: expected 4 arguments, got 3 (usage: mkbootimage assemble IMAGE.elf SETUP.bin KERNEL OUT)"},
      {"level_not_a_number", "payload " + kernel + files + " fast", 2, "", level_rule},
      {"level_with_trailing_text", "payload " + kernel + files + " 19x", 2, "", level_rule},
      {"level_above_zstd_range", "payload " + kernel + files + " 23", 2, "", level_rule},
      {"level_below_zstd_range", "payload " + kernel + files + " -131073", 2, "", level_rule},
      {"level_beyond_int", "payload " + kernel + files + " 99999999999999999999", 2, "", level_rule},
      {"highest_level_accepted", "payload " + kernel + files + " 22", 0, "mkbootimage: kernel ", ""},
      {"lowest_level_accepted", "payload " + kernel + files + " -131072", 0, "mkbootimage: kernel ", ""},
  };
}

class mkbootimage_cli : public testing::TestWithParam<cli_case> {};

TEST_P(mkbootimage_cli, answers_with_the_status_and_line_expected) {
  const cli_case &c = GetParam();
  fixture::command_run r = fixture::run_command(std::string(MKBOOTIMAGE) + " " + c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  if (!*c.out) { EXPECT_EQ(r.out, ""); }
  if (!*c.err) { EXPECT_EQ(r.err, ""); }
  // A refusal is one line.
  if (c.status) { EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err; }
}

INSTANTIATE_TEST_SUITE_P(Cases, mkbootimage_cli, testing::ValuesIn(cases()), boot::test::case_name<cli_case>);

}  // namespace
