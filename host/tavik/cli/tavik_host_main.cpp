// tavik-host: loads Tavik modules into the user-space module host, one
// command per call or a scenario script; `tavik-host --help` tells how.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavik/host_commands.h"
#include "tavik/kernel_log.h"
#include "tavik/module_host.h"

namespace tavik::host {
void set_front_end_module_dir(const std::string& dir);
}

using namespace tavik::host;

namespace {

void print_help() {
  std::printf(
      "usage: tavik-host [OPTIONS] COMMAND [ARGS...]   run one command\n"
      "       tavik-host [OPTIONS] run SCRIPT          run a scenario script\n"
      "       tavik-host --help\n"
      "\n"
      "Loads Tavik module files (.ko) into a user-space module host, where their\n"
      "hardware is chip models, and drives them. Every call starts a fresh host and\n"
      "unloads every module at its end: nothing (modules, devices, boards, the kernel\n"
      "log) carries over from one call to the next, so steps that build on each other\n"
      "belong in one scenario script.\n"
      "\n"
      "options:\n"
      "  --cert PEM     the certificate module signatures must verify against\n"
      "                 (default: %s)\n"
      "  --modules DIR  where a module NAME and on-demand loads find NAME.ko\n"
      "                 (default: %s)\n"
      "  --quiet        do not echo kernel log lines (\"<level>text\") to standard error\n"
      "  --echo         with run: print each script command, after \"> \", before its output\n"
      "\n"
      "scenario scripts: one command a line, as it would follow tavik-host on the\n"
      "command line. Words are separated by blanks and '#' starts a comment. A word\n"
      "in double quotes may hold blanks and '#', or nothing: \"two words\" is one\n"
      "argument and \"\" an empty one; inside quotes \\\" and \\\\ stand for \" and \\. The\n"
      "script stops at the first command that fails; expect-fail COMMAND turns a\n"
      "refusal that the scenario expects into a step that passes.\n"
      "\n"
      "exit status: 0 done, 1 a command failed, 2 a malformed call or script.\n"
      "\n"
      "commands (words in capitals stand for a value, [words] may be left out,\n"
      "WORD... may repeat):\n",
      TAVIK_DEFAULT_CERT, TAVIK_DEFAULT_MODULE_DIR);
  for (auto& [name, c] : host_commands()) {
    size_t colon = c.help.find(": ");
    std::printf("  %s\n      %s\n", command_usage(name).c_str(),
                colon == std::string::npos ? "" : c.help.c_str() + colon + 2);
  }
}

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

int run_script(const std::string& path, bool echo) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tavik-host: cannot read script %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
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

int refuse(const std::string& what) {
  std::fprintf(stderr, "tavik-host: %s; see tavik-host --help\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert = TAVIK_DEFAULT_CERT, dir = TAVIK_DEFAULT_MODULE_DIR;
  bool quiet = false, echo = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return print_help(), 0;
    if (a == "--cert" || a == "--modules") {
      if (i + 1 == argc) return refuse(a + " needs a value");
      (a == "--cert" ? cert : dir) = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--echo") {
      echo = true;
    } else if (a.starts_with("-")) {
      return refuse("unknown option '" + a + "'");
    } else {
      break;
    }
  }
  if (i == argc) return refuse("expected a COMMAND or run SCRIPT");
  std::vector<std::string> words(argv + i, argv + argc);
  if (words[0] == "run" && words.size() != 2)
    return refuse("run takes one SCRIPT, got " + std::to_string(words.size() - 1) + " arguments");
  // Line by line, so command output and the log on stderr keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  module_host::get().set_certificate(cert);
  set_front_end_module_dir(dir);
  set_log_echo(!quiet);
  int rc = words[0] == "run" ? run_script(words[1], echo) : run_host_command(words);
  module_host::get().unload_all();
  return rc;
}
