// Scenario scripts: one front-end command a line, as it would follow
// tavik-host on the command line (`tavik-host --help` gives the rules).
#pragma once
#include <istream>
#include <string>

namespace tavik::host {

// Runs the script read from `in`, named `path` in its messages, up to the
// first command that fails: 0 when every command passed, else the failing
// command's status, and 2 for a malformed or unreadable script.
int run_script(std::istream& in, const std::string& path, bool echo);

}  // namespace tavik::host
