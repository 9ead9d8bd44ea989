// tavik-host: loads Tavik modules into the user-space module host, one
// command per call or a scenario script; `tavik-host --help` tells how.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tavik/host_commands.h"
#include "tavik/kernel_log.h"
#include "tavik/module_host.h"
#include "script.h"

using namespace tavik::host;

namespace {

// Prints the option text, then two lines for each registered command. The two %s take the default
// certificate and module directory, in that order, from the same macros main starts with.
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
      "numbers in a command's arguments: decimal, 0x.. hexadecimal or 0.. octal,\n"
      "without blanks or '+', negative only where the value may be. One that does not\n"
      "fit what receives it is refused with the command's usage line, not cut to fit.\n"
      "The value of a load's param=value and the TEXT of file-store are read by the\n"
      "parameter or the file itself.\n"
      "\n"
      "exit status: 0 done, 1 a command failed (or the run's end found something\n"
      "left behind, which it names), 2 a malformed call or script.\n"
      "\n"
      "commands (words in capitals stand for a value, [words] may be left out,\n"
      "WORD... may repeat):\n",
      TAVIK_DEFAULT_CERT, TAVIK_DEFAULT_MODULE_DIR);
  for (auto& [name, c] : host_commands()) {
    // Only a colon followed by a blank ends the argument part of a help text. For "OFFSET
    // hex:BYTES|pattern:COUNT|PATH: write a binary file" the cut therefore falls after PATH, not
    // after hex, and "write a binary file" is printed. Without such a colon the line stays empty.
    size_t colon = c.help.find(": ");
    std::printf("  %s\n      %s\n", command_usage(name).c_str(),
                colon == std::string::npos ? "" : c.help.c_str() + colon + 2);
  }
}

// Gives 2 when the script cannot be opened, the same status run_script uses for a malformed one,
// else the script's own status.
int run_script_file(const std::string& path, bool echo) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tavik-host: cannot read script %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  return run_script(in, path, echo);
}

// Returns the status as well as printing, so that main can leave with a single return before any
// host setting is made.
int refuse(const std::string& what) {
  std::fprintf(stderr, "tavik-host: %s; see tavik-host --help\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert = TAVIK_DEFAULT_CERT, dir = TAVIK_DEFAULT_MODULE_DIR;
  bool quiet = false, echo = false;
  int i = 1;
  // Options count only before the command. The first word without a leading dash ends the loop, so
  // a later "--quiet" is an argument of the command.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return print_help(), 0;
    if (a == "--cert" || a == "--modules") {
      // The next word is taken as the value whatever it looks like, even with a leading dash. When
      // an option is repeated, the last value wins.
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
  // The count includes "run" itself: "run a b" has size 3 and is refused with "got 2 arguments".
  if (words[0] == "run" && words.size() != 2)
    return refuse("run takes one SCRIPT, got " + std::to_string(words.size() - 1) + " arguments");
  // Line by line, so command output and the log on stderr keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The certificate, module directory and echo setting must be in place before the command runs,
  // since it may load modules.
  module_host::get().set_certificate(cert);
  set_front_end_module_dir(dir);
  set_log_echo(!quiet);
  int rc = words[0] == "run" ? run_script_file(words[1], echo) : run_host_command(words);
  // Runs after a failed command too, and before left_after_run, which reports what this teardown
  // could not release.
  end_run();
  // A run's end lets go of everything; what it left fails the run.
  for (auto& what : left_after_run()) {
    std::fprintf(stderr, "tavik-host: the run's end left %s\n", what.c_str());
    // Leftovers turn only a success into 1; a command's or script's own 1 or 2 is kept.
    if (rc == 0) rc = 1;
  }
  return rc;
}
