#include "tavik/kernel_log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tavik::host {
namespace {
std::vector<log_line>& lines() {
  static std::vector<log_line> l;
  return l;
}
FILE* echo = nullptr;  // where lines are echoed, or none
void (*observer)(const log_line&) = nullptr;
std::mutex log_mutex;  // module code may print from several threads
}  // namespace

void log_append(int level, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard lock(log_mutex);
  if (echo) std::fprintf(echo, "<%d>%s\n", level, text.c_str());
  lines().push_back({level, std::move(text)});
  if (observer) observer(lines().back());
}
const std::vector<log_line>& kernel_log() { return lines(); }
void clear_kernel_log() { lines().clear(); }
// The echo writes through a copy of standard error of its own, so it still
// reaches the terminal while a command's error output is kept aside
// (expect-fail).
void set_log_echo(bool on) {
  std::lock_guard lock(log_mutex);
  if (!on) {
    echo = nullptr;
  } else if (!echo) {
    int fd = dup(2);
    echo = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (echo) std::setvbuf(echo, nullptr, _IOLBF, 0);
    else echo = stderr;
  }
}
void set_log_observer(void (*o)(const log_line&)) {
  std::lock_guard lock(log_mutex);
  observer = o;
}
std::string kernel_log_text() {
  std::string s;
  for (auto& l : lines()) s += "<" + std::to_string(l.level) + ">" + l.text + "\n";
  return s;
}
bool log_contains(std::string_view text, int level) {
  for (auto& l : lines())
    if (l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) return true;
  return false;
}

}  // namespace tavik::host
