// Reads a scenario script line by line and runs its commands.
#include "script.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "tavik/host_commands.h"

namespace tavik::host {
namespace {

// Splits a script line into words as the help describes; nullopt, with
// `error` set, for a malformed line.
std::optional<std::vector<std::string>> script_words(const std::string& line, std::string& error) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size() || line[i] == '#') return words;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      for (++i;; ++i) {
        if (i == line.size()) return error = "a quote is not closed", std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
      ++i;
    }
    words.push_back(std::move(word));
  }
}

// Longer lines are no scenario: a device such as /dev/zero given as the
// script would otherwise be read into memory without end.
constexpr size_t max_line = 65536;

enum class line_read { line, end, too_long };

line_read next_line(std::istream& in, std::string& line) {
  line.clear();
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    if (c == '\n') return line_read::line;
    if (line.size() == max_line) return line_read::too_long;
    line += static_cast<char>(c);
  }
  return line.empty() ? line_read::end : line_read::line;
}

}  // namespace

int run_script(std::istream& in, const std::string& path, bool echo) {
  std::string line;
  int number = 1, commands = 0;
  for (line_read r; (r = next_line(in, line)) != line_read::end; ++number) {
    if (r == line_read::too_long) {
      std::fprintf(stderr, "%s:%d: a line longer than %zu bytes\n", path.c_str(), number, max_line);
      return 2;
    }
    std::string error;
    auto words = script_words(line, error);
    if (!words) {
      std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), number, error.c_str());
      return 2;
    }
    if (words->empty()) continue;
    if (echo) {
      size_t from = line.find_first_not_of(" \t"), to = line.find_last_not_of(" \t\r");
      std::printf("> %s\n", line.substr(from, to - from + 1).c_str());
    }
    ++commands;
    if (int rc = run_host_command(*words)) {
      std::fprintf(stderr, "%s:%d: %s failed\n", path.c_str(), number, (*words)[0].c_str());
      return rc;
    }
  }
  // A directory opens like a file and then fails to read: not an empty script.
  if (in.bad()) {
    std::fprintf(stderr, "tavik-host: cannot read script %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  // A script of nothing but comments proves nothing; passing it would say it did.
  if (!commands) {
    std::fprintf(stderr, "tavik-host: script %s has no commands\n", path.c_str());
    return 2;
  }
  std::printf("%s: passed, %d commands\n", path.c_str(), commands);
  return 0;
}

}  // namespace tavik::host
