// Commands of the module host's front end. Service areas register their
// own (for instance a device listing) with TAVIK_HOST_COMMAND in their file.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavik::host {

// Arguments after the command word; returns 0 on success. Output goes to stdout.
using command_fn = std::function<int(const std::vector<std::string>& args)>;

struct host_command {
  std::string help;  // "ARGS: what it does"
  command_fn run;
};

std::map<std::string, host_command>& host_commands();

// Device listers: each prints the devices of one area for `devices`.
std::vector<std::function<void()>>& device_listers();

struct command_registration {
  command_registration(const char* name, const char* help, command_fn fn) {
    host_commands()[name] = {help, std::move(fn)};
  }
};
struct device_lister_registration {
  explicit device_lister_registration(std::function<void()> fn) { device_listers().push_back(std::move(fn)); }
};

}  // namespace tavik::host

#define TAVIK_HOST_COMMAND(name, help, fn) \
  static ::tavik::host::command_registration TAVIK_UNIQUE(tavik_command_){name, help, fn}
#define TAVIK_DEVICE_LISTER(fn) static ::tavik::host::device_lister_registration TAVIK_UNIQUE(tavik_lister_){fn}
