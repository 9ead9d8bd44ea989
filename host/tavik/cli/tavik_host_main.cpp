// tavik-host: loads Tavik modules into the user-space module host.
//
//   tavik-host [--cert PEM] [--modules DIR] [--quiet] COMMAND [ARGS...]
//   tavik-host [--cert PEM] [--modules DIR] [--quiet] [--echo] run SCRIPT
//
// A script holds one command per line ('#' starts a comment); it stops at
// the first failing command. --echo shows each command before its output. Kernel log lines are echoed to stderr unless
// --quiet. At the end every module is unloaded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tavik/host_commands.h"
#include "tavik/kernel_log.h"
#include "tavik/module_host.h"

namespace tavik::host {
void set_front_end_module_dir(const std::string& dir);
}

using namespace tavik::host;

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tavik-host [--cert PEM] [--modules DIR] [--quiet] COMMAND [ARGS...]\n"
               "       tavik-host [--cert PEM] [--modules DIR] [--quiet] [--echo] run SCRIPT\n"
               "commands:\n");
  for (auto& [name, c] : host_commands()) std::fprintf(stderr, "  %s %s\n", name.c_str(), c.help.c_str());
}

int run_command(const std::vector<std::string>& words) {
  auto it = host_commands().find(words[0]);
  if (it == host_commands().end()) {
    std::fprintf(stderr, "unknown command %s\n", words[0].c_str());
    return 2;
  }
  return it->second.run({words.begin() + 1, words.end()});
}

int run_script(const std::string& path, bool echo) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (echo) std::printf("> %s\n", line.c_str() + line.find_first_not_of(" \t"));
    if (int rc = run_command(w)) {
      std::fprintf(stderr, "%s:%d: %s failed\n", path.c_str(), number, w[0].c_str());
      return rc;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert = TAVIK_DEFAULT_CERT, dir = TAVIK_DEFAULT_MODULE_DIR;
  bool quiet = false, echo = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cert" && i + 1 < argc) cert = argv[++i];
    else if (a == "--modules" && i + 1 < argc) dir = argv[++i];
    else if (a == "--quiet") quiet = true;
    else if (a == "--echo") echo = true;
    else if (a == "--help" || a == "-h") return usage(), 0;
    else break;
  }
  if (i >= argc) return usage(), 2;
  // Line by line, so command output and the log on stderr keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  module_host::get().set_certificate(cert);
  set_front_end_module_dir(dir);
  set_log_echo(!quiet);
  std::vector<std::string> words(argv + i, argv + argc);
  int rc = words[0] == "run" && words.size() == 2 ? run_script(words[1], echo) : run_command(words);
  module_host::get().unload_all();
  return rc;
}
