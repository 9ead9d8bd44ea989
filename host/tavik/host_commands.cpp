// The front end's common commands: loading, unloading, listing, the log,
// debug sites and log expectations for scripted scenarios.
#include "tavik/host_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tavik/kernel_log.h"
#include "tavik/module_host.h"
#include "tavik/types.h"

namespace tavik::host {

std::map<std::string, host_command>& host_commands() {
  static std::map<std::string, host_command> commands;
  return commands;
}

std::vector<std::function<void()>>& device_listers() {
  static std::vector<std::function<void()>> listers;
  return listers;
}

std::string joined(const std::vector<std::string>& args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); ++i) s += (i > from ? " " : "") + args[i];
  return s;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, 0);
  return !text.empty() && text[0] != '-' && *end == '\0' && out <= max;
}

bool parse_hw_address(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  for (size_t at = 0;;) {
    size_t colon = std::min(text.find(':', at), text.size());
    unsigned long v;
    // The prefix makes strtoul take hexadecimal digits and nothing else.
    if (colon == at || colon - at > 2 || !parse_number("0x" + text.substr(at, colon - at), 0xff, v)) return false;
    out.push_back(static_cast<uint8_t>(v));
    if (colon == text.size()) return true;
    at = colon + 1;
  }
}

std::string hw_address_text(const uint8_t* address, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", address[i]);
    text += b;
  }
  return text;
}

int check_counters(const char* command, std::span<const char* const> names, const uint64_t* values,
                   std::span<const std::string> expectations) {
  int rc = 0;
  for (auto& e : expectations) {
    size_t eq = e.find('=');
    unsigned long want = 0;
    size_t k = 0;
    while (k < names.size() && e.compare(0, eq, names[k]) != 0) ++k;
    if (eq == std::string::npos || k == names.size() || !parse_number(e.substr(eq + 1), ~0ul, want))
      return std::fprintf(stderr, "%s: bad expectation %s\n", command, e.c_str()), 2;
    if (values[k] != want) {
      std::fprintf(stderr, "%s: %s is %llu, expected %lu\n", command, names[k],
                   static_cast<unsigned long long>(values[k]), want);
      rc = 1;
    }
  }
  return rc;
}

namespace {

// A name without '/' or ".ko" is looked up in the module directory.
std::string module_file(const std::string& arg, const std::string& dir) {
  if (arg.find('/') != std::string::npos || arg.ends_with(".ko")) return arg;
  return dir + "/" + arg + ".ko";
}

std::string module_dir;

int load(const std::vector<std::string>& a) {
  if (a.empty()) return std::fprintf(stderr, "load: needs a module\n"), 2;
  std::vector<std::string> params(a.begin() + 1, a.end());
  auto r = module_host::get().load_file(module_file(a[0], module_dir), params);
  if (!r) std::fprintf(stderr, "load %s: %s (%d)\n", a[0].c_str(), r.message.c_str(), r.error);
  return r ? 0 : 1;
}

int unload(const std::vector<std::string>& a) {
  if (a.size() != 1) return std::fprintf(stderr, "unload: needs a module name\n"), 2;
  int err = module_host::get().unload(a[0]);
  if (err) std::fprintf(stderr, "unload %s: error %d\n", a[0].c_str(), err);
  return err ? 1 : 0;
}

int request(const std::vector<std::string>& a) {
  if (a.empty()) return std::fprintf(stderr, "request: needs a name or alias\n"), 2;
  int err = module_host::get().request_module(a[0], {a.begin() + 1, a.end()});
  if (err) std::fprintf(stderr, "request %s: error %d\n", a[0].c_str(), err);
  return err ? 1 : 0;
}

int list(const std::vector<std::string>&) {
  for (auto& m : module_host::get().modules()) {
    std::string users;
    for (auto* u : m->users) users += (users.empty() ? "" : ",") + u->name;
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
  if (a.size() != 3 || (a[2] != "on" && a[2] != "off"))
    return std::fprintf(stderr, "debug: MODULE INDEX on|off\n"), 2;
  auto* m = module_host::get().find(a[0]);
  if (!m) return std::fprintf(stderr, "debug: %s is not loaded\n", a[0].c_str()), 1;
  unsigned long i;
  if (!parse_number(a[1], ~0ul, i) || module_host::get().set_debug_site(*m, i, a[2] == "on") != 0)
    return std::fprintf(stderr, "debug: no site %s in %s\n", a[1].c_str(), a[0].c_str()), 1;
  return 0;
}

int expect_log(const std::vector<std::string>& a) {
  std::string text = joined(a);
  if (log_contains(text)) return 0;
  std::fprintf(stderr, "expect-log: no line contains \"%s\"\n", text.c_str());
  return 1;
}

int expect_fail(const std::vector<std::string>& a) {
  if (a.empty()) return 2;
  auto it = host_commands().find(a[0]);
  if (it == host_commands().end()) return std::fprintf(stderr, "expect-fail: unknown command %s\n", a[0].c_str()), 2;
  if (it->second.run({a.begin() + 1, a.end()}) == 0) {
    std::fprintf(stderr, "expect-fail: %s succeeded\n", joined(a).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

void set_front_end_module_dir(const std::string& dir) {
  module_dir = dir;
  module_host::get().set_module_directory(dir);
}

TAVIK_HOST_COMMAND("load", "MODULE [param=value...]: load a module file or NAME from the module directory", load);
TAVIK_HOST_COMMAND("unload", "NAME: unload a module", unload);
TAVIK_HOST_COMMAND("request", "NAME|ALIAS [param=value...]: load on demand from the module directory", request);
TAVIK_HOST_COMMAND("list", ": loaded modules (name, bytes, users)", list);
TAVIK_HOST_COMMAND("log", ": the kernel log", log);
TAVIK_HOST_COMMAND("devices", ": the devices the modules created", devices);
TAVIK_HOST_COMMAND("debug", "MODULE INDEX on|off: switch a debug site", debug);
TAVIK_HOST_COMMAND("expect-log", "TEXT: fail unless a log line contains TEXT", expect_log);
TAVIK_HOST_COMMAND("expect-fail", "COMMAND...: fail unless COMMAND fails", expect_fail);

}  // namespace tavik::host
