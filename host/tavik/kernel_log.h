// The host kernel's log: every printed line, captured with its level, so
// tests and the front end can read what the modules said.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::host {

struct log_line {
  int level;  // 0-7; 4 (warning) when the text carried no level
  std::string text;
};

void log_append(int level, std::string text);
const std::vector<log_line>& kernel_log();
void clear_kernel_log();
// Echo each new line to stderr ("<level>text"), for the front end.
void set_log_echo(bool on);
// Called with each new line as the printing thread appends it (null: none),
// for tests that check the state a line was printed in.
void set_log_observer(void (*observer)(const log_line& line));
// The whole log as "<level>text" lines, for test failure messages.
std::string kernel_log_text();
// Whether a line contains `text` (at `level`, unless that is negative).
bool log_contains(std::string_view text, int level = -1);

// printf-style formatting into a string, for the printing services.
std::string vformat(const char* fmt, va_list ap);
// Takes a leading SOH+digit level pair off fmt; `fallback` when there is none.
int take_level(const char*& fmt, int fallback);

}  // namespace tavik::host
