// tavik-host as a user calls it: help on standard output with status 0, and
// each malformed call or failing command answered with the status and a
// line that says what was expected or what went wrong.
#include <gtest/gtest.h>

#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "command_output.h"

namespace {

struct cli_case {
  const char *name;
  std::string args;    // after "tavik-host --quiet"
  const char *script;  // when given, written to a file and run: args is then ignored
  int status;
  const char *out;  // text standard output must contain ("" for anything)
  std::string err;  // text standard error must contain ("" for nothing at all)
  int err_lines;    // lines on standard error, -1 for any number
  // Run with address randomisation off, so that a module loaded again is
  // mapped where its earlier load was: a check by address would pass it.
  bool same_addresses = false;
};

const std::string module_dir = TAVIK_TEST_MODULE_DIR;

// A file too large to be a module, without the bytes: a sparse one. Every
// test process makes it, so it appears whole, by a rename.
std::string oversized_file() {
  std::string path = testing::TempDir() + "oversized.ko";
  std::string made = path + "." + std::to_string(getpid());
  std::ofstream(made).close();
  EXPECT_EQ(truncate(made.c_str(), 65 << 20), 0);
  EXPECT_EQ(rename(made.c_str(), path.c_str()), 0);
  return path;
}

// Runs tavik-host (with `options`) on a script file holding `text`. The
// file's name is this process's own, and it goes once the run is over: the
// same case, run at once from another build or worktree, writes its own.
fixture::command_run run_script(const std::string &name, const std::string &text, const std::string &options = "") {
  std::string path = testing::TempDir() + name + "." + std::to_string(getpid()) + ".tavik";
  std::ofstream(path) << text;
  fixture::command_run r = fixture::run_command(std::string(TAVIK_HOST_CLI) + options + " run " + path);
  std::remove(path.c_str());
  return r;
}

std::string repeated(const std::string &text, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += text;
  return s;
}

std::vector<cli_case> cases() {
  static const std::string big = oversized_file();
  static const std::string long_line = "list\n" + std::string(65537, 'x') + "\n";
  static const std::string nested_refusals = repeated("expect-fail ", 5000) + "unload fixture\n";
  static const std::string longest_board_name = "load quelmo\nquelmo-attach " + std::string(19, 'b') + "\n";
  return {
      // Help.
      {"help", "--help", nullptr, 0, "usage: tavik-host [OPTIONS] COMMAND [ARGS...]", "", 0},
      {"help_short", "-h", nullptr, 0, "tavik-host [OPTIONS] run SCRIPT", "", 0},
      {"help_after_options", "--modules /nowhere --help", nullptr, 0, "usage: tavik-host", "", 0},
      {"help_says_each_call_is_fresh", "--help", nullptr, 0, "Every call starts a fresh host", "", 0},
      {"help_explains_quoting", "--help", nullptr, 0, "\"two words\" is one\nargument and \"\" an empty one", "", 0},
      {"help_lists_each_command_usage", "--help", nullptr, 0, "  8255-drive CHIP a|b|c VALUE\n", "", 0},
      // The front end's own refusals.
      {"no_command", "", nullptr, 2, "", "tavik-host: expected a COMMAND or run SCRIPT; see tavik-host --help", 1},
      {"unknown_option", "--verbose list", nullptr, 2, "", "tavik-host: unknown option '--verbose'; see tavik-host --help",
       1},
      {"option_without_value", "--cert", nullptr, 2, "", "tavik-host: --cert needs a value; see tavik-host --help", 1},
      {"unknown_command", "frob", nullptr, 2, "", "unknown command 'frob'; tavik-host --help lists the commands", 1},
      {"run_without_script", "run", nullptr, 2, "", "tavik-host: run takes one SCRIPT, got 0 arguments", 1},
      {"run_missing_script", "run /nonexistent/s.tavik", nullptr, 2, "",
       "tavik-host: cannot read script /nonexistent/s.tavik: No such file or directory", 1},
      {"run_directory_as_script", "run /", nullptr, 2, "", "tavik-host: cannot read script /: Is a directory", 1},
      // A line is bounded, so a device such as /dev/zero cannot be read without end.
      {"line_past_its_cap", "", long_line.c_str(), 2, "", ".tavik:2: a line longer than 65536 bytes", 1},
      {"run_empty_script", "run /dev/null", nullptr, 2, "", "tavik-host: script /dev/null has no commands", 1},
      {"comments_are_no_scenario", "", "# only a comment\n\n", 2, "", ".tavik has no commands", 1},
      {"script_ends_in_a_verdict", "", "list\nexpect-fail unload fixture", 0, ".tavik: passed, 2 commands\n", "", 0},
      // Argument counts, checked against each command's usage.
      {"too_few", "8255-drive 0 a", nullptr, 2, "",
       "8255-drive: expected 3 arguments, got 2 (usage: 8255-drive CHIP a|b|c VALUE)", 1},
      {"too_many", "unload a b", nullptr, 2, "", "unload: expected 1 argument, got 2 (usage: unload NAME)", 1},
      {"optional_range", "8255-pins 0", nullptr, 2, "", "8255-pins: expected 2 to 3 arguments, got 1", 1},
      {"none_allowed", "list all", nullptr, 2, "", "list: expected 0 arguments, got 1 (usage: list)", 1},
      {"bare_expect_fail", "expect-fail", nullptr, 2, "",
       "expect-fail: expected at least 1 argument, got 0 (usage: expect-fail COMMAND [ARGS...])", 1},
      // Values, each refusal naming what was expected.
      {"value_too_large", "8255-drive 0 a 0x100", nullptr, 2, "", "8255-drive: VALUE '0x100' is not a number from 0 to 255",
       1},
      {"bad_port", "8255-drive 0 d 1", nullptr, 2, "", "8255-drive: expected port a, b or c, not 'd'", 1},
      {"no_board", "8255-drive 0 a 1", nullptr, 1, "", "8255-drive: no 8255 chip 0 on the board", 1},
      {"ne_card_bad_irq", "ne-card 0x300 16", nullptr, 2, "", "ne-card: IRQ '16' is not a line from 0 to 15", 1},
      {"ne_card_bad_address", "ne-card 0x300 3 address=zz", nullptr, 2, "",
       "ne-card: 'address=zz' is not address= and six hexadecimal bytes", 1},
      {"debug_switch", "debug fixture 0 maybe", nullptr, 2, "", "debug: expected on or off, not 'maybe'", 1},
      // Failures name the error once, with its number.
      {"load_init_fails", "load fixture init_result=-12", nullptr, 1, "",
       "load fixture: init_module failed: out of memory (-12)\n", 1},
      {"load_missing", "load nosuch", nullptr, 1, "", "nosuch.ko: not found (-2)", 1},
      {"unload_not_loaded", "unload fixture", nullptr, 1, "", "unload fixture: not found (-2)", 1},
      {"expect_file_unreadable", "expect-file c2port/c2port0/name demo", nullptr, 1, "",
       "expect-file c2port/c2port0/name: cannot read it: not found (-2); expected \"demo\"", 1},
      // Files and values from the user that must not crash the host, make it
      // allocate or run without bound, or be used as a format.
      {"module_is_a_directory", "load /", nullptr, 1, "", "load /: cannot read /: is a directory (-21)\n", 1},
      {"module_is_a_device", "load /dev/zero", nullptr, 1, "",
       "load /dev/zero: cannot read /dev/zero (not a regular file): invalid argument (-22)", 1},
      {"module_too_large", "load " + big, nullptr, 1, "", "(larger than 64 MiB): file too large (-27)", 1},
      {"image_is_a_directory", "bin-write c2port/c2port0/flash_data 0 /", nullptr, 2, "",
       "bin-write: IMAGE '/': cannot read /: is a directory (-21)", 1},
      {"pattern_past_its_cap", "bin-write c2port/c2port0/flash_data 0 pattern:16777217", nullptr, 2, "",
       "bin-write: IMAGE 'pattern:16777217': pattern:COUNT needs a COUNT of at most 16777216 bytes", 1},
      // An OFFSET that fits, but the image would end past the largest file
      // position: refused before the module sees the call.
      {"image_ending_past_the_largest_offset", "",
       "load core\nc2port-board b 512 8\nbin-write c2port/c2port0/flash_data 0x7fffffffffffffff hex:0000\n", 1, "",
       "bin-write c2port/c2port0/flash_data: 2 bytes at 9223372036854775807 end past the largest offset: invalid "
       "argument (-22)\n",
       2},
      {"transmit_count_past_its_cap", "link-xmit dummy0 1000001", nullptr, 2, "",
       "link-xmit: COUNT '1000001' is not a number from 0 to 1000000", 1},
      {"count_with_a_blank_and_sign", "", "link-xmit dummy0 \" -1\"\n", 2, "",
       "link-xmit: COUNT ' -1' is not a number from 0 to 1000000", 2},
      {"flash_past_its_cap", "c2port-board big 0xffff 0xffff", nullptr, 2, "",
       "c2port-board: BLOCK_BYTES times BLOCKS must be at most 16777216 bytes of flash", 1},
      // Every other number a command takes is capped too, each cap refused
      // before the command looks for its device.
      {"number_past_the_largest", "link-xmit dummy0 1 18446744073709551616", nullptr, 2, "",
       "link-xmit: '18446744073709551616' is neither a LEN nor cpus=N", 1},
      {"number_with_a_sign", "link-xmit dummy0 1 +60", nullptr, 2, "", "link-xmit: '+60' is neither a LEN nor cpus=N",
       1},
      {"transmit_length_past_its_cap", "link-xmit dummy0 1 65536", nullptr, 2, "",
       "link-xmit: expected cpus from 1 to 32 and LEN from 14 to 65535", 1},
      {"processors_past_their_cap", "link-xmit dummy0 1 cpus=33", nullptr, 2, "",
       "link-xmit: expected cpus from 1 to 32 and LEN from 14 to 65535", 1},
      {"flash_block_bytes_past_their_cap", "c2port-board big 0x10000 1", nullptr, 2, "",
       "c2port-board: BLOCK_BYTES and BLOCKS must be numbers up to 0xffff", 1},
      {"flash_blocks_past_their_cap", "c2port-board big 1 0x10000", nullptr, 2, "",
       "c2port-board: BLOCK_BYTES and BLOCKS must be numbers up to 0xffff", 1},
      {"device_id_past_its_cap", "c2port-board big 16 16 0x100 1", nullptr, 2, "",
       "c2port-board: DEVICE_ID and REVISION_ID must be numbers up to 0xff", 1},
      {"revision_id_past_its_cap", "c2port-board big 16 16 1 0x100", nullptr, 2, "",
       "c2port-board: DEVICE_ID and REVISION_ID must be numbers up to 0xff", 1},
      {"card_ports_past_their_cap", "ne-card 0xffe1 3", nullptr, 2, "",
       "ne-card: IOBASE '0xffe1' is not a port up to 0xffe0", 1},
      {"card_transmit_count_past_its_cap", "ne-xmit ne0 1001", nullptr, 2, "",
       "ne-xmit: COUNT '1001' is not a number up to 1000", 1},
      {"card_transmit_length_past_its_cap", "ne-xmit ne0 1 1515", nullptr, 2, "",
       "ne-xmit: LEN '1515' is not a number from 14 to 1514", 1},
      {"card_receive_length_past_its_cap", "ne-receive ne0 station 1515", nullptr, 2, "",
       "ne-receive: '1515' is neither a LEN from 60 to 1514 nor expect=OUTCOME", 1},
      {"card_received_count_past_its_cap", "ne-received ne0 100001", nullptr, 2, "",
       "ne-received: COUNT '100001' is not a number up to 100000", 1},
      {"card_overrun_length_past_its_cap", "ne-overrun ne0 1515", nullptr, 2, "",
       "ne-overrun: LEN '1515' is not a number from 60 to 1514", 1},
      {"device_name_as_a_format", "link-add dummy %s%d", nullptr, 1, "", "link-add dummy: invalid argument (-22)", 1},
      {"parameters_of_a_module_not_loaded", "param dummy", nullptr, 1, "", "param: dummy is not loaded", 1},
      {"parameter_of_a_module_not_loaded", "param dummy numdummies 3", nullptr, 1, "", "param: dummy is not loaded", 1},
      {"debug_site_of_a_module_not_loaded", "debug fixture 0 on", nullptr, 1, "", "debug: fixture is not loaded", 1},
      // What a command keeps of a module's records between commands: a
      // board pins core, so unload is refused until the board goes; a
      // device the framework made dies with the framework's unload, and the
      // framework loaded after it does not know the device.
      {"board_pins_core", "",
       "load core\nc2port-board b 512 8\nunload core\nload core\nc2port-remove b\n", 1, "",
       "unload core: busy (-16)\n", 2, true},
      {"core_goes_once_its_boards_do", "",
       "load core\nc2port-board a 512 8\nc2port-board b 512 8\nc2port-remove a\nexpect-fail unload core\n"
       "c2port-remove b\nunload core\nload core\nc2port-board c 16 2\nexpect-file c2port/c2port0/name c\n",
       0, "passed, 10 commands", "", 0, true},
      {"card_pins_8390_until_its_last_card_goes", "",
       "load 8390\nne-card 0x300 10\nne-card 0x320 11\nne-remove eth0\nexpect-fail unload 8390\nne-remove eth1\n"
       "unload 8390\n",
       0, "passed, 7 commands", "", 0},
      {"reloaded_framework_knows_no_earlier_device", "",
       "load quelmo\nload quelmo_8255\nload 8255\n8255-board 0x200\nquelmo-attach 8255 0x200\nunload 8255\n"
       "unload quelmo_8255\nunload quelmo\nload quelmo\nquelmo-dio-bits 0 0 0 0\n",
       1, "", "quelmo-dio-bits: no quelmo device 0\n", 2, true},
      {"device_of_an_unloaded_framework_is_gone", "",
       "load quelmo\nexpect-fail quelmo-attach 8255\nunload quelmo\nload quelmo\nexpect-fail quelmo-detach 0\n",
       0, "refused as expected: quelmo-detach: no quelmo device 0", "", 0, true},
      // A run that ends with boards, cards and devices still in place lets
      // go of them all (tavik-host fails a run whose end leaves anything it
      // counts; the sanitizer build's leak check sees the rest).
      {"run_ends_with_a_board_plugged_in", "", "load core\nc2port-board b 512 8\nfile-store c2port/c2port0/access 1\n", 0,
       "passed", "", 0},
      {"run_ends_with_a_card_up", "", "load 8390\nne-card 0x300 10\nne-up eth0\nne-xmit eth0 2\n", 0, "passed", "", 0},
      {"run_ends_with_a_device_attached", "",
       "load quelmo\nload quelmo_8255\nload 8255\n8255-board 0x200\nquelmo-attach 8255 0x200\n", 0, "passed", "", 0},
      // What a module keeps past its unload fails the call, named.
      {"run_end_finds_what_a_module_kept", "load fixture kept_ports=0x300", nullptr, 1, "",
       "tavik-host: the run's end left ports 0x300-0x307 reserved by fixture\n", 1},
      // A configuration holds a board name of 19 characters and 32 options.
      {"board_name_at_its_limit", "", longest_board_name.c_str(), 1, "",
       "quelmo-attach " + std::string(19, 'b') + ": no such device (-19)\n", 2},
      {"board_name_one_past_its_limit", "quelmo-attach " + std::string(20, 'b'), nullptr, 2, "",
       "quelmo-attach: BOARD is longer than 19 characters", 1},
      {"board_name_far_past_its_limit", "quelmo-attach " + std::string(300, 'b'), nullptr, 2, "",
       "quelmo-attach: BOARD is longer than 19 characters", 1},
      {"options_past_the_configuration", "quelmo-attach 8255" + repeated(" 0x200", 33), nullptr, 2, "",
       "quelmo-attach: expected at most 32 options", 1},
      // Names too long for the file system are refused naming them.
      {"request_name_too_long", "request " + std::string(300, 'x'), nullptr, 1, "",
       "request " + std::string(300, 'x') + ": file name too long (-36)\n", 1},
      {"link_kind_too_long", "link-add " + std::string(300, 'k'), nullptr, 1, "",
       "link-add " + std::string(300, 'k') + ": invalid argument (-22)\n", 1},
      {"module_name_too_long", "load " + std::string(300, 'm'), nullptr, 1, "",
       std::string(300, 'm') + ".ko: file name too long (-36)\n", 1},
      // expect-fail: a refusal passes and is marked; anything else fails.
      {"expected_refusal", "expect-fail unload fixture", nullptr, 0, "refused as expected: unload fixture: not found (-2)",
       "", 0},
      {"refusal_that_did_not_come", "expect-fail list", nullptr, 1, "", "expect-fail: list succeeded, expected a refusal",
       1},
      {"malformed_is_no_refusal", "expect-fail unload", nullptr, 2, "",
       "unload: expected 1 argument, got 0 (usage: unload NAME)\n"
       "expect-fail: unload is malformed; expected a call the command refuses",
       2},
      // expect-fail of expect-fail proves nothing; nested deep, it would run
      // the host out of stack.
      {"expect_fail_of_expect_fail", "expect-fail expect-fail unload fixture", nullptr, 2, "",
       "expect-fail: COMMAND cannot be expect-fail itself (usage: expect-fail COMMAND [ARGS...])\n", 1},
      {"expect_fail_nested_deep", "", nested_refusals.c_str(), 2, "",
       "expect-fail: COMMAND cannot be expect-fail itself (usage: expect-fail COMMAND [ARGS...])\n", 2},
      // Scripts: quoting, and where a malformed line is.
      {"quoted_word", "", "expect-fail unload \"two words\"  # one argument\n", 0,
       "refused as expected: unload two words: not found (-2)", "", 0},
      {"empty_word", "", "expect-fail unload \"\"\n", 0, "refused as expected: unload : not found (-2)", "", 0},
      {"escaped_quote", "", "expect-fail unload \"a\\\"b#c\"\n", 0, "refused as expected: unload a\"b#c: not found", "",
       0},
      {"unclosed_quote", "", "list\nexpect-log \"never closed\n", 2, "", ".tavik:2: a quote is not closed", 1},
      {"failing_line", "", "# comment\n\nunload fixture\n", 1, "", ".tavik:3: unload failed", 2},
  };
}

class tavik_host_cli : public testing::TestWithParam<cli_case> {};

TEST_P(tavik_host_cli, answers_with_the_status_and_text_expected) {
  const cli_case &c = GetParam();
  // The setting passes to the programs this process starts.
  int persona = personality(0xffffffff);
  if (c.same_addresses) {
    ASSERT_NE(personality(persona | ADDR_NO_RANDOMIZE), -1);
  }
  fixture::command_run r = c.script ? run_script(c.name, c.script, " --quiet")
                                    : fixture::run_command(std::string(TAVIK_HOST_CLI) + " --quiet " + c.args);
  personality(persona);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  else EXPECT_EQ(r.err, "");
  if (c.err_lines >= 0) { EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err_lines) << r.err; }
  EXPECT_EQ(r.err.find("(-12) (-12)"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, tavik_host_cli, testing::ValuesIn(cases()), boot::test::case_name<cli_case>);

// The defaults that --help names are the ones a call without options uses.
TEST(tavik_host_cli_help, names_the_defaults_it_uses) {
  fixture::command_run r = fixture::run_command(std::string(TAVIK_HOST_CLI) + " --help");
  EXPECT_NE(r.out.find("(default: " + module_dir + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(default: " + std::string(TAVIK_TEST_SIGNING_CERT) + ")"), std::string::npos) << r.out;
  fixture::command_run load = fixture::run_command(std::string(TAVIK_HOST_CLI) + " --quiet load fixture");
  EXPECT_EQ(load.status, 0) << load.err;
}

}  // namespace

namespace {

// A run that ends with a board still plugged in unregisters its port while
// core is loaded, and only then unloads core: the log says so.
TEST(tavik_host_run_end, unregisters_a_board_left_plugged_in_before_core_goes) {
  fixture::command_run r = run_script("board_left_plugged_in", "load core\nc2port-board b 512 8\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("<6>c2port0: C2 port b removed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("still has devices"), std::string::npos) << r.err;
}

// Everything a run can leave in place at once: a card up with a frame the
// host never took, a C2 board with its lines open, an 8255 board with a
// Quelmo device attached, a link device. The run's end lets go of each and
// unloads every module, so tavik-host finds nothing left (it would name
// each module still loaded and each thing it counts, and fail the run).
TEST(tavik_host_run_end, leaves_nothing_after_a_card_a_board_and_a_device) {
  fixture::command_run r =
      run_script("everything_left_in_place",
                 "load 8390\nne-card 0x300 10\nne-up eth0\nne-xmit eth0 2\nne-receive eth0 station 100\n"
                 "load core\nc2port-board b 512 8\nfile-store c2port/c2port0/access 1\n"
                 "load quelmo\nload quelmo_8255\nload 8255\n8255-board 0x200\nquelmo-attach 8255 0x200\n"
                 "load dummy\nlink-add dummy\nlist\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("8390 "), std::string::npos) << "the modules were loaded: " << r.out;
  EXPECT_NE(r.out.find("passed, 16 commands"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("the run's end left"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("<6>c2port0: C2 port b removed\n"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Every number a command takes goes to a type (the module's, or the host's
// own) and often a range within it. A number that does not fit is refused
// with the command's usage line and status 2 before anything is done, never
// cut to fit; the largest (and, where a '-' is taken, the least) that fits
// is taken.
struct number_case {
  const char *name;
  const char *line;  // after the setup; "{}" stands for the number
  __int128 least, most;
};

constexpr __int128 size_max = std::numeric_limits<size_t>::max();
constexpr __int128 u64_max = std::numeric_limits<uint64_t>::max();
constexpr __int128 i64_max = std::numeric_limits<int64_t>::max();
constexpr __int128 int_min = std::numeric_limits<int>::min(), int_max = std::numeric_limits<int>::max();
constexpr __int128 unsigned_max = std::numeric_limits<unsigned>::max();

// Something for each command to act on: a debug site's module, devices of
// each kind, a C2 board with its flash open, a board of one 8255 chip with
// a Quelmo device attached.
const char *const number_setup =
    "load fixture\nload dummy\nload 8390\nne-card 0x300 10\nne-up eth0\nload core\nc2port-board b 512 8\n"
    "file-store c2port/c2port0/access 1\nfile-store c2port/c2port0/reset 1\n"
    "file-store c2port/c2port0/flash_access 1\nload quelmo\nload quelmo_8255\nload 8255\n8255-board 0x200\n"
    "quelmo-attach 8255 0x200\n";

const number_case number_cases[] = {
    {"debug_index", "debug fixture {} on", 0, size_max},
    {"param_value", "param fixture counter {}", int_min, int_max},
    {"link_xmit_count", "link-xmit dummy0 {}", 0, 1000000},
    {"link_xmit_length", "link-xmit dummy0 1 {}", 14, 65535},
    {"link_xmit_cpus", "link-xmit dummy0 1 60 cpus={}", 1, 32},
    {"link_stats_value", "link-stats dummy0 tx_packets={}", 0, u64_max},
    {"bin_write_offset", "bin-write c2port/c2port0/flash_data {} hex:00", 0, i64_max},
    {"bin_verify_offset", "bin-verify c2port/c2port0/flash_data {} hex:ff", 0, i64_max},
    {"bin_write_pattern", "bin-write c2port/c2port0/flash_data 0 pattern:{}", 0, 16 << 20},
    {"bin_verify_pattern", "bin-verify c2port/c2port0/flash_data 0 pattern:{}", 0, 16 << 20},
    {"c2port_board_block_bytes", "c2port-board x {} 1", 0, 0xffff},
    {"c2port_board_blocks", "c2port-board x 1 {}", 0, 0xffff},
    {"c2port_board_device_id", "c2port-board x 16 1 {} 1", 0, 0xff},
    {"c2port_board_revision_id", "c2port-board x 16 1 1 {}", 0, 0xff},
    {"ne_card_iobase", "ne-card {} 11", 0, 0xffe0},
    {"ne_card_irq", "ne-card 0x320 {}", 0, 15},
    {"ne_xmit_count", "ne-xmit eth0 {}", 0, 1000},
    {"ne_xmit_length", "ne-xmit eth0 1 {}", 14, 1514},
    {"ne_receive_length", "ne-receive eth0 station {}", 60, 1514},
    {"ne_received_count", "ne-received eth0 {}", 0, 100000},
    {"ne_overrun_length", "ne-overrun eth0 {}", 60, 1514},
    {"ne_stats_value", "ne-stats eth0 rx_packets={}", 0, u64_max},
    {"board_base", "8255-board 0x400 {}", 0, 0xfffc},
    {"drive_chip", "8255-drive {} a 1", 0, size_max},
    {"drive_value", "8255-drive 0 a {}", 0, 0xff},
    {"pins_chip", "8255-pins {} a", 0, size_max},
    {"pins_expected", "8255-pins 0 a {}", 0, 0xff},
    // An option is an int that the 8255 driver reads as an unsigned base.
    {"attach_option", "quelmo-attach 8255 {}", int_min, 0xffffffff},
    {"detach_device", "quelmo-detach {}", 0, size_max},
    {"dio_config_device", "quelmo-dio-config {} 0 0 out", 0, size_max},
    {"dio_config_subdevice", "quelmo-dio-config 0 {} 0 out", 0, int_max},
    {"dio_config_channel", "quelmo-dio-config 0 0 {} out", 0, unsigned_max},
    {"dio_bits_device", "quelmo-dio-bits {} 0 0 0", 0, size_max},
    {"dio_bits_subdevice", "quelmo-dio-bits 0 {} 0 0", 0, int_max},
    {"dio_bits_mask", "quelmo-dio-bits 0 0 {} 0", 0, unsigned_max},
    {"dio_bits_bits", "quelmo-dio-bits 0 0 0 {}", 0, unsigned_max},
    {"dio_bits_expected", "quelmo-dio-bits 0 0 0 0 {}", 0, unsigned_max},
    {"ioports_count", "ioports {}", 0, size_max},
};

std::string number_text(__int128 v, bool hex = false) {
  if (v < 0) return "-" + number_text(-v);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % (hex ? 16 : 10)]);
    v /= hex ? 16 : 10;
  } while (v);
  return hex ? "0x" + digits : digits;
}

// The lines a run wrote, without those that contain `dropped`.
std::string without_lines(const std::string &text, const std::vector<std::string> &dropped) {
  std::string kept;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    if (std::none_of(dropped.begin(), dropped.end(), [&](auto &d) { return line.find(d) != std::string::npos; }))
      kept += line + "\n";
  }
  return kept;
}

class number_argument : public testing::TestWithParam<number_case> {};

TEST_P(number_argument, is_refused_with_the_usage_line_unless_it_fits_what_receives_it) {
  const number_case &c = GetParam();
  std::string setup = number_setup, command = std::string(c.line).substr(0, std::string(c.line).find(' '));
  std::string verdict = ".tavik:" + std::to_string(std::count(setup.begin(), setup.end(), '\n') + 1) + ": " + command + " failed";
  fixture::command_run help = fixture::run_command(std::string(TAVIK_HOST_CLI) + " --help");
  // The log is echoed (no --quiet): a module's line would show.
  fixture::command_run before = run_script(std::string(c.name) + "_setup", setup);
  ASSERT_EQ(before.status, 0) << before.err;
  std::vector<std::pair<std::string, bool>> values = {  // the text, whether it fits
      {number_text(c.most), true},
      {number_text(c.most + 1, true), false},
      {number_text(c.least - 1), false},
      {"4294967296", c.most >= (__int128{1} << 32)},
      {"18446744073709551616", false},
      {"123456789012345678901234567890", false}};
  if (c.least != 0) values.push_back({number_text(c.least), true});
  for (auto &[value, fits] : values) {
    std::string text = c.line;
    text.replace(text.find("{}"), 2, value);
    SCOPED_TRACE(text);
    fixture::command_run r = run_script(c.name, setup + text + "\n");
    if (fits) {
      EXPECT_NE(r.status, 2) << r.err;
      EXPECT_EQ(r.err.find("(usage: "), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    std::string usage = " (usage: " + command + " ";
    size_t at = r.err.find(usage);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t end = r.err.find(")\n", at);
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_NE(help.out.find("\n  " + r.err.substr(at + 9, end - at - 9) + "\n"), std::string::npos)
        << "not the usage line --help gives: " << r.err;
    // Nothing done: the run printed and logged (its end included) just what
    // the setup alone does, besides the refusal and the script's verdict.
    EXPECT_EQ(r.out, without_lines(before.out, {": passed, "}));
    EXPECT_EQ(without_lines(r.err, {usage, verdict}), before.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, number_argument, testing::ValuesIn(number_cases), boot::test::case_name<number_case>);

}  // namespace
