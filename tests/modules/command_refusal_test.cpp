// A command that lets an exception escape is refused in one line naming it,
// with status 1; the host goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "case_name.h"
#include "tavik/host_commands.h"

namespace {

// Registers a throwing command in the host's command table, runs it through the dispatcher and
// compares the return value and captured standard error with the expected text. Each parameter row
// pairs a function that throws with its exact refusal, so another kind of exception needs only
// another row.
struct escape_case {
  const char* name;
  std::function<void()> escape;
  const char* refusal;  // all standard error holds
};

class command_escape : public testing::TestWithParam<escape_case> {
 protected:
  void SetUp() override {
    // The handler captures this fixture, so the table entry must not outlive it; TearDown erases
    // the entry before the fixture is destroyed.
    tavik::host::host_commands()["test-escape"] = {"[WORD]: throws", [this](const std::vector<std::string>&) {
                                                      GetParam().escape();
                                                      // Not reached by these cases, as each escape throws;
                                                      // it gives the lambda its int result.
                                                      return 0;
                                                    }};
  }
  void TearDown() override { tavik::host::host_commands().erase("test-escape"); }
};

TEST_P(command_escape, becomes_a_one_line_refusal) {
  testing::internal::CaptureStderr();
  int rc = tavik::host::run_host_command({"test-escape", "word"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, command_escape,
    testing::Values(
        escape_case{"standard_exception", [] { throw std::runtime_error("no room"); }, "test-escape: no room\n"},
        escape_case{"text_of_two_lines", [] { throw std::runtime_error("first\nsecond"); },
                    "test-escape: first second\n"},
        escape_case{"file_system_error",
                    [] {
                      // Built without paths, so what() ends after the error text and lists no file
                      // names.
                      throw std::filesystem::filesystem_error(
                          "status", std::make_error_code(std::errc::filename_too_long));
                    },
                    "test-escape: filesystem error: status: File name too long\n"},
        escape_case{"not_a_standard_exception", [] { throw 42; },
                    "test-escape: failed with an exception of unknown type\n"}),
    boot::test::case_name<escape_case>);

}  // namespace
