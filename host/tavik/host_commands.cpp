// The front end's common commands: loading, unloading, listing, the log,
// debug sites and log expectations for scripted scenarios.
#include "tavik/host_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "hw/port_bus.h"
#include "tavik/device_files.h"
#include "tavik/idr_host.h"
#include "tavik/ioport_tree.h"
#include "tavik/irq_lines.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/memory_host.h"
#include "tavik/module_host.h"
#include "tavik/netdev_host.h"
#include "tavik/percpu_host.h"
#include "tavik/types.h"

namespace tavik::host {

// The map is created on the first call because registrations in other source files fill it during
// static initialisation, whose order between files is not fixed. A second registration under the
// same name replaces the first, since the entry is assigned.
std::map<std::string, host_command>& host_commands() {
  static std::map<std::string, host_command> commands;
  return commands;
}

namespace {

// The argument counts a command's ARGS allow; `most` -1: no limit.
struct arg_rule {
  int least = 0, most = 0;
};

// Takes the count rule from the help text before the first ": ". "MODULE [param=value...]: load
// ..." gives least 1 from MODULE and most -1 from the repeating word. A help text that starts with
// ": " leaves no words, so the command takes 0 arguments.
arg_rule rule_of(const std::string& help) {
  arg_rule r;
  int depth = 0;
  std::string args = help.substr(0, help.find(": "));
  for (size_t at = 0; at < args.size();) {
    size_t end = args.find(' ', at);
    if (end == std::string::npos) end = args.size();
    std::string word = args.substr(at, end - at);
    at = end + 1;
    size_t opening = std::count(word.begin(), word.end(), '[');
    // Opening brackets count before the word is judged and closing ones after it, so "[ARGS...]"
    // is already optional, and in "[A B]" both words are.
    depth += static_cast<int>(opening);
    if (!word.empty() && word.find_first_not_of("[]") != std::string::npos) {
      if (depth == 0) ++r.least;
      // Once a word with "..." has set `most` to -1 it stays there; counting later words on top
      // would turn "no limit" into a small number.
      if (r.most >= 0) r.most = word.find("...") != std::string::npos ? -1 : r.most + 1;
    }
    depth -= static_cast<int>(std::count(word.begin(), word.end(), ']'));
  }
  return r;
}

std::string count_text(int n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

std::string command_usage(const std::string& name) {
  auto it = host_commands().find(name);
  if (it == host_commands().end()) return name;
  std::string args = it->second.help.substr(0, it->second.help.find(": "));
  return args.empty() ? name : name + " " + args;
}

int usage_error(const std::string& command, const std::string& what) {
  std::fprintf(stderr, "%s: %s (usage: %s)\n", command.c_str(), what.c_str(), command_usage(command).c_str());
  return 2;
}

int run_host_command(const std::vector<std::string>& words) {
  // An empty word list takes the unknown-command path, so the code below can use words[0] and
  // `given` is at least 0.
  auto it = words.empty() ? host_commands().end() : host_commands().find(words[0]);
  if (it == host_commands().end()) {
    std::fprintf(stderr, "unknown command '%s'; tavik-host --help lists the commands\n",
                 words.empty() ? "" : words[0].c_str());
    return 2;
  }
  arg_rule r = rule_of(it->second.help);
  int given = static_cast<int>(words.size()) - 1;
  if (given < r.least || (r.most >= 0 && given > r.most)) {
    // A rule of {1, -1} reads "at least 1 argument", {3, 3} reads "3 arguments" and {1, 2} reads
    // "1 to 2 arguments".
    std::string want = r.most < 0          ? "at least " + count_text(r.least)
                       : r.least == r.most ? count_text(r.least)
                                           : std::to_string(r.least) + " to " + count_text(r.most);
    return usage_error(words[0], "expected " + want + ", got " + std::to_string(given));
  }
  // A command refuses what it cannot do; anything it let escape becomes
  // its refusal here, in one line, rather than the end of the host.
  auto refuse = [&](std::string why) {
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::fprintf(stderr, "%s: %s\n", words[0].c_str(), why.c_str());
    return 1;
  };
  try {
    // The handler gets the words after the command name with their count already checked, so it
    // may index its required arguments without testing the size.
    return it->second.run({words.begin() + 1, words.end()});
  } catch (const std::exception& e) {
    return refuse(e.what());
  } catch (...) {
    return refuse("failed with an exception of unknown type");
  }
}

std::string error_text(long error) {
  static const struct {
    long number;
    const char* name;
  } names[] = {
      {1, "not permitted"},      {2, "not found"},       {5, "input/output error"},
      {8, "not a valid module"}, {11, "try again"},          {12, "out of memory"},
      {13, "permission denied"}, {14, "bad address"},        {16, "busy"},
      {17, "already exists"},    {19, "no such device"},     {21, "is a directory"},
      {22, "invalid argument"},  {27, "file too large"},     {28, "no space left"},
      {34, "out of range"},      {36, "file name too long"}, {61, "no data"},
      {95, "not supported"},     {99, "address not available"}, {110, "timed out"},
      {126, "key not available"}, {129, "key rejected"},
  };
  // Either sign finds the same entry and the text shows the negative form: 16 and -16 both give
  // "busy (-16)". A number outside the table, such as 7, gives "error -7".
  long n = error < 0 ? -error : error;
  for (auto& e : names)
    if (e.number == n) return std::string(e.name) + " (" + std::to_string(-n) + ")";
  return "error " + std::to_string(-n);
}

std::vector<std::function<void()>>& device_listers() {
  static std::vector<std::function<void()>> listers;
  return listers;
}

std::vector<std::function<void()>>& run_end_steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

// Steps run in registration order, which is not fixed between source files, so one area's step
// cannot count on another's having run. A step must not register a further one: growing the vector
// would invalidate this loop's iterators.
void end_run() {
  for (auto& step : run_end_steps()) step();
  module_host::get().unload_all();
}

std::vector<std::string> left_after_run() {
  std::vector<std::string> left;
  // A zero count adds no phrase, which is what lets a host with nothing left over return an empty
  // list.
  auto count = [&](size_t n, const char* what) {
    if (n) left.push_back(std::to_string(n) + " " + what);
  };
  auto& host = module_host::get();
  for (auto& m : host.modules()) {
    std::string users;
    for (auto* u : m->users) users += (users.empty() ? ", used by " : ",") + u->name;
    left.push_back("module " + m->name + " still loaded" + users);
  }
  count(host.mapped_bytes(), "bytes of module memory mapped");
  count(kmalloc_live_blocks(), "kmalloc blocks not freed");
  count(percpu_bytes_in_use(), "per-processor bytes in use");
  count(allocated_netdevs(), "network devices not freed");
  count(skb_stats().live(), "socket buffers not freed");
  count(received_frames().size(), "received frames queued");
  for (auto& r : port_reservations()) {
    // The longest text is "ports ", two 18-character numbers and a dash, 43 characters in all, so
    // 48 leaves room for the terminator.
    char range[48];
    std::snprintf(range, sizeof range, "ports %#llx-%#llx", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.end));
    // The parentheses build a std::string first; adding the literal directly to the char array
    // would not compile.
    left.push_back(range + (" reserved by " + r.name));
  }
  if (hw::port_bus::get().any_claimed()) left.push_back("ports claimed by a chip model");
  for (unsigned irq : requested_irq_lines()) left.push_back("interrupt line " + std::to_string(irq) + " requested");
  // Registrations whose records live in a module that is gone.
  for (auto& name : device_classes()) left.push_back("device class " + name + " still registered");
  count(registered_link_kinds(), "link kinds still registered");
  count(allocated_ids(), "IDs still allocated");
  return left;
}

std::string joined(const std::vector<std::string>& args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); ++i) s += (i > from ? " " : "") + args[i];
  return s;
}

// The 128-bit result holds every value from -(2^64 - 1) to 2^64 - 1, so parse_number can compare
// it with the limits of its own type before narrowing.
bool parse_whole_number(const std::string& text, bool signed_ok, __int128& value) {
  // Without `signed_ok` a '-' stays in `digits` and fails the digit test below. With it one '-' is
  // removed, so "--5" fails there too.
  bool negative = signed_ok && text.starts_with('-');
  std::string digits = text.substr(negative ? 1 : 0);
  // strtoull alone would take leading blanks and a sign, and saturate.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an ERANGE from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. For "08" or "0x" it stops after the 0, and the
  // character left over makes the next test refuse the text.
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE) return false;
  // The magnitude is widened before it is negated; negating 5 as an unsigned 64-bit number would
  // give 2^64 - 5.
  value = negative ? -static_cast<__int128>(magnitude) : magnitude;
  return true;
}

// Reads one group per round, so "2:0:a" gives the bytes 2, 0 and 10. On failure `out` may still
// hold the groups read before the bad one. The length is not checked here and is left to the
// caller.
bool parse_hw_address(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  for (size_t at = 0;;) {
    // After the last colon find gives npos, which min turns into the end of the text, so the last
    // group passes the same checks. An empty text or a trailing colon leaves an empty group, which
    // is refused.
    size_t colon = std::min(text.find(':', at), text.size());
    uint8_t v;
    // The prefix makes the parse take hexadecimal digits and nothing else.
    if (colon == at || colon - at > 2 || !parse_number("0x" + text.substr(at, colon - at), v)) return false;
    out.push_back(v);
    if (colon == text.size()) return true;
    at = colon + 1;
  }
}

std::string hw_address_text(const uint8_t* address, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // Four characters hold exactly ":ff" and the terminator.
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", address[i]);
    text += b;
  }
  return text;
}

int parse_counter_expectations(const char* command, std::span<const char* const> names,
                               std::span<const std::string> texts, std::vector<counter_expectation>& out) {
  out.clear();
  for (auto& e : texts) {
    // The part before the first '=' must equal a counter name in full, so "rx=5" does not match
    // "rx_bytes". Without '=' the whole text is compared, and the test below refuses it even if it
    // is a name.
    size_t eq = e.find('=');
    counter_expectation x{0, 0};
    while (x.counter < names.size() && e.compare(0, eq, names[x.counter]) != 0) ++x.counter;
    if (eq == std::string::npos || x.counter == names.size() || !parse_number(e.substr(eq + 1), x.value))
      return usage_error(command, "bad expectation '" + e + "'; expected COUNTER=VALUE with a counter it shows");
    out.push_back(x);
  }
  return 0;
}

int check_counters(const char* command, std::span<const char* const> names, const uint64_t* values,
                   std::span<const counter_expectation> expectations) {
  // Counter indexes are used unchecked, so the expectations must have been parsed against this
  // same `names`, and `values` needs an entry for every name.
  int rc = 0;
  for (auto& e : expectations)
    if (values[e.counter] != e.value) {
      std::fprintf(stderr, "%s: %s is %llu, expected %llu\n", command, names[e.counter],
                   static_cast<unsigned long long>(values[e.counter]), static_cast<unsigned long long>(e.value));
      rc = 1;
    }
  return rc;
}

namespace {

// A name without '/' or ".ko" is looked up in the module directory.
std::string module_file(const std::string& arg, const std::string& dir) {
  // With the directory "mods", "8390" becomes "mods/8390.ko", while "8390.ko" is used as it
  // stands, relative to the working directory.
  if (arg.find('/') != std::string::npos || arg.ends_with(".ko")) return arg;
  return dir + "/" + arg + ".ko";
}

std::string module_dir;

// The loader's reason, without the error number it may already end in: the
// number follows once, with its name.
std::string reason_without_number(std::string reason, int error) {
  // The sign must match the one in the message: for error -2, "cannot open (-2)" and "cannot open
  // (err -2)" both become "cannot open", and the caller then adds "not found (-2)".
  for (std::string tail : {" (" + std::to_string(error) + ")", " (err " + std::to_string(error) + ")"})
    if (reason.ends_with(tail)) reason.resize(reason.size() - tail.size());
  return reason;
}

int load(const std::vector<std::string>& a) {
  std::vector<std::string> params(a.begin() + 1, a.end());
  auto r = module_host::get().load_file(module_file(a[0], module_dir), params);
  if (!r)
    std::fprintf(stderr, "load %s: %s: %s\n", a[0].c_str(), reason_without_number(r.message, r.error).c_str(),
                 error_text(r.error).c_str());
  return r ? 0 : 1;
}

int unload(const std::vector<std::string>& a) {
  int err = module_host::get().unload(a[0]);
  if (err) std::fprintf(stderr, "unload %s: %s\n", a[0].c_str(), error_text(err).c_str());
  return err ? 1 : 0;
}

int request(const std::vector<std::string>& a) {
  int err = module_host::get().request_module(a[0], {a.begin() + 1, a.end()});
  if (err) std::fprintf(stderr, "request %s: %s\n", a[0].c_str(), error_text(err).c_str());
  return err ? 1 : 0;
}

int list(const std::vector<std::string>&) {
  for (auto& m : module_host::get().modules()) {
    std::string users;
    for (auto* u : m->users) users += (users.empty() ? "" : ",") + u->name;
    // The "-" keeps a fourth field on the line of a module without users, so a script can split
    // each line the same way.
    std::printf("%s %zu %zu %s\n", m->name.c_str(), m->size, m->users.size(), users.empty() ? "-" : users.c_str());
  }
  return 0;
}

int log(const std::vector<std::string>&) {
  for (auto& l : kernel_log()) std::printf("<%d>%s\n", l.level, l.text.c_str());
  return 0;
}

int devices(const std::vector<std::string>&) {
  for (auto& f : device_listers()) f();
  return 0;
}

int debug(const std::vector<std::string>& a) {
  // The word and the index are checked before the module is looked up, so a malformed call gives 2
  // even when the module is not loaded. expect-fail depends on that difference between 2 and 1.
  if (a[2] != "on" && a[2] != "off") return usage_error("debug", "expected on or off, not '" + a[2] + "'");
  size_t i;
  if (!number_argument("debug", "INDEX", a[1], i)) return 2;
  auto* m = module_host::get().find(a[0]);
  if (!m) return std::fprintf(stderr, "debug: %s is not loaded\n", a[0].c_str()), 1;
  if (module_host::get().set_debug_site(*m, i, a[2] == "on") != 0)
    return std::fprintf(stderr, "debug: no site %s in %s\n", a[1].c_str(), a[0].c_str()), 1;
  return 0;
}

int expect_log(const std::vector<std::string>& a) {
  // Arguments are joined by single spaces, so text with a run of blanks must arrive as one
  // argument to match.
  std::string text = joined(a);
  if (log_contains(text)) return 0;
  std::fprintf(stderr, "expect-log: no line contains \"%s\"\n", text.c_str());
  return 1;
}

// Runs a command with its standard error kept in a file: its status and
// what it printed there.
std::pair<int, std::string> run_keeping_errors(const std::vector<std::string>& words) {
  // Anything still buffered belongs to the real standard error and must leave before the
  // descriptor is switched.
  std::fflush(stderr);
  FILE* kept = std::tmpfile();
  int saved = kept ? dup(2) : -1;
  // If the file or the duplicate cannot be had, the command still runs; its messages then go
  // straight to standard error and the returned text is empty.
  if (saved < 0) {
    if (kept) std::fclose(kept);
    return {run_host_command(words), ""};
  }
  // Descriptor 2 itself is redirected, so output that bypasses stdio is kept as well. The
  // handler's exceptions are turned into a status by run_host_command, so they do not skip the
  // restoring below.
  dup2(fileno(kept), 2);
  int rc = run_host_command(words);
  // Flushed before descriptor 2 is restored, or buffered text would miss the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // Descriptor 2 shared its file position with `kept`, so the position is now at the end of what
  // was written.
  std::rewind(kept);
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, kept)) > 0;) text.append(buf, n);
  std::fclose(kept);
  return {rc, text};
}

// A refusal is the step's success: its message goes to standard output,
// marked, so a reader does not take it for a failure. A command that runs,
// or that is malformed rather than refused, fails the step.
int expect_fail(const std::vector<std::string>& a) {
  // A refusal of a refusal proves nothing, and each level would keep the
  // standard error of the one around it: a deep nest ran out of stack.
  if (a[0] == "expect-fail") return usage_error("expect-fail", "COMMAND cannot be expect-fail itself");
  auto [rc, text] = run_keeping_errors(a);
  if (rc == 1) {
    // A refusal may come without text, because the command printed none or its output could not be
    // kept; this line still gives the log something to show.
    if (text.empty()) text = joined(a) + " failed\n";
    // Marks each line separately. Stopping at the end of the text keeps a final newline from
    // producing an empty marked line.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::printf("refused as expected: %s\n", text.substr(at, end - at).c_str());
    }
    return 0;
  }
  // The step failed, so the kept messages go back to standard error ahead of the verdict.
  std::fputs(text.c_str(), stderr);
  if (rc == 0) std::fprintf(stderr, "expect-fail: %s succeeded, expected a refusal\n", joined(a).c_str());
  else std::fprintf(stderr, "expect-fail: %s is malformed; expected a call the command refuses\n", joined(a).c_str());
  // An unexpected success is an ordinary failure, 1; a status other than 0 or 1 is passed on as
  // malformed, 2.
  return rc == 0 ? 1 : 2;
}

}  // namespace

// `load` builds its path from module_dir, while `request` leaves the search to the module host.
// Both are set here so that the two commands look in the same place.
void set_front_end_module_dir(const std::string& dir) {
  module_dir = dir;
  module_host::get().set_module_directory(dir);
}

// The text before ": " is working input to rule_of, not just help: changing it changes which calls
// reach the handler. debug reads a[2], for instance, and relies on its three words to require
// three arguments.
TAVIK_HOST_COMMAND("load", "MODULE [param=value...]: load a module file or NAME from the module directory", load);
TAVIK_HOST_COMMAND("unload", "NAME: unload a module", unload);
TAVIK_HOST_COMMAND("request", "NAME|ALIAS [param=value...]: load on demand from the module directory", request);
TAVIK_HOST_COMMAND("list", ": loaded modules (name, bytes, users)", list);
TAVIK_HOST_COMMAND("log", ": the kernel log", log);
TAVIK_HOST_COMMAND("devices", ": the devices the modules created", devices);
TAVIK_HOST_COMMAND("debug", "MODULE INDEX on|off: switch a debug site", debug);
TAVIK_HOST_COMMAND("expect-log", "TEXT...: fail unless a log line contains TEXT", expect_log);
TAVIK_HOST_COMMAND("expect-fail", "COMMAND [ARGS...]: fail unless COMMAND refuses (status 1)", expect_fail);

}  // namespace tavik::host
