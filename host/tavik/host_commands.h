// Commands of the module host's front end. Service areas register their
// own (for instance a device listing) with TAVIK_HOST_COMMAND in their file.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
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
// What the host holds that a run's end should have let go of, a phrase
// each ("module 8390 still loaded, used by sim-ne"): modules and their
// memory, kmalloc blocks, per-processor bytes, network devices, socket
// buffers and received frames, reserved and claimed ports, requested
// interrupt lines, device classes, link kinds and allocated IDs. Empty when
// the host is as it was before the run.
std::vector<std::string> left_after_run();

// Argument helpers every command file shares.

// args[from..] joined by single spaces.
std::string joined(const std::vector<std::string>& args, size_t from = 0);
// The value of a whole number in C notation (0x.. hexadecimal, 0.. octal,
// else decimal) after at most one '-', where `signed_ok`; false for blanks,
// '+', anything after the digits, or digits past 64 bits.
bool parse_whole_number(const std::string& text, bool signed_ok, __int128& value);
// A number argument as the type that receives it: from `least` to `most`,
// which default to all that T holds from 0 up. A '-' is taken only where
// `least` is negative, so nothing that does not fit is cut to fit.
template <std::integral T>
bool parse_number(const std::string& text, T& out, std::type_identity_t<T> least = 0,
                  std::type_identity_t<T> most = std::numeric_limits<T>::max()) {
  __int128 v;
  if (!parse_whole_number(text, std::cmp_less(least, 0), v) || v < least || v > most) return false;
  out = static_cast<T>(v);
  return true;
}
// parse_number for the argument `what` of `command`; false after a usage
// error that names the argument and the range it takes.
template <std::integral T>
bool number_argument(const std::string& command, const std::string& what, const std::string& text, T& out,
                     std::type_identity_t<T> least = 0, std::type_identity_t<T> most = std::numeric_limits<T>::max()) {
  if (parse_number(text, out, least, most)) return true;
  usage_error(command, what + " '" + text + "' is not a number from " + std::to_string(least) + " to " +
                           std::to_string(most));
  return false;
}
// A hardware address such as "02:00:00:00:00:01": one- or two-digit
// hexadecimal bytes separated by colons, as many as the text holds.
bool parse_hw_address(const std::string& text, std::vector<uint8_t>& out);
// The colon-separated form of the first `length` bytes of an address.
std::string hw_address_text(const uint8_t* address, size_t length);
// A COUNTER=VALUE expectation: the counter's index in its names, its value.
struct counter_expectation {
  size_t counter;
  uint64_t value;
};
// Reads COUNTER=VALUE expectations of counters named `names[i]`, before a
// command does anything: 0, or 2 after a usage error of `command` for one
// that names no counter or whose VALUE is no 64-bit number.
int parse_counter_expectations(const char* command, std::span<const char* const> names,
                               std::span<const std::string> texts, std::vector<counter_expectation>& out);
// Checks expectations against counters `values[i]`, reporting under
// `command`: 0 when all hold, 1 (with a line for each) when one differs.
int check_counters(const char* command, std::span<const char* const> names, const uint64_t* values,
                   std::span<const counter_expectation> expectations);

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
