// Commands of the module host's front end. Service areas register their
// own (for instance a device listing) with TAVIK_HOST_COMMAND in their file.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tavik::host {

// Arguments after the command word; returns 0 on success. Output goes to stdout.
using command_fn = std::function<int(const std::vector<std::string>& args)>;

struct host_command {
  // "ARGS: what it does". ARGS is also the rule for the argument count:
  // each word is one argument, words in [brackets] may be left out, and a
  // word ending in "..." may repeat.
  std::string help;
  command_fn run;
};

std::map<std::string, host_command>& host_commands();

// Runs a command word and its arguments: 0 done, 1 the command failed, 2 the
// call was malformed. An unknown command or an argument count that the
// command's ARGS rule out is refused here with a one-line message.
int run_host_command(const std::vector<std::string>& words);
// "NAME ARGS", the usage line of a registered command.
std::string command_usage(const std::string& name);
// Reports a malformed call of `command`, saying what was wrong and giving the
// command's usage line; returns 2.
int usage_error(const std::string& command, const std::string& what);
// An error number (either sign) with its name: "out of memory (-12)".
std::string error_text(long error);

// Where `load NAME` and on-demand loads find NAME.ko.
void set_front_end_module_dir(const std::string& dir);

// Device listers: each prints the devices of one area for `devices`.
std::vector<std::function<void()>>& device_listers();

// What an area keeps from one command to the next (boards with registered
// ports, cards, devices a module made) is let go of at the end of a run by
// the step the area registers with TAVIK_AT_RUN_END, so that every module
// can then be unloaded and nothing is left behind.
std::vector<std::function<void()>>& run_end_steps();
// The end of a run: every area lets go, then every module is unloaded.
void end_run();

// Argument helpers every command file shares.

// args[from..] joined by single spaces.
std::string joined(const std::vector<std::string>& args, size_t from = 0);
// A number in C notation (0x.. hexadecimal, 0.. octal, else decimal), not
// negative and at most `max`.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out);
// A hardware address such as "02:00:00:00:00:01": one- or two-digit
// hexadecimal bytes separated by colons, as many as the text holds.
bool parse_hw_address(const std::string& text, std::vector<uint8_t>& out);
// The colon-separated form of the first `length` bytes of an address.
std::string hw_address_text(const uint8_t* address, size_t length);
// Checks COUNTER=VALUE expectations against counters `values[i]` named
// `names[i]`, reporting under `command`: 0 when all hold, 1 when one differs,
// 2 when one is malformed.
int check_counters(const char* command, std::span<const char* const> names, const uint64_t* values,
                   std::span<const std::string> expectations);

struct command_registration {
  command_registration(const char* name, const char* help, command_fn fn) {
    host_commands()[name] = {help, std::move(fn)};
  }
};
struct device_lister_registration {
  explicit device_lister_registration(std::function<void()> fn) { device_listers().push_back(std::move(fn)); }
};
struct run_end_registration {
  explicit run_end_registration(std::function<void()> fn) { run_end_steps().push_back(std::move(fn)); }
};

}  // namespace tavik::host

#define TAVIK_HOST_COMMAND(name, help, fn) \
  static ::tavik::host::command_registration TAVIK_UNIQUE(tavik_command_){name, help, fn}
#define TAVIK_DEVICE_LISTER(fn) static ::tavik::host::device_lister_registration TAVIK_UNIQUE(tavik_lister_){fn}
#define TAVIK_AT_RUN_END(fn) static ::tavik::host::run_end_registration TAVIK_UNIQUE(tavik_run_end_){fn}
