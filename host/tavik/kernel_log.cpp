#include "tavik/kernel_log.h"

#include <cstdio>
#include <mutex>

namespace tavik::host {
namespace {
std::vector<log_line>& lines() {
  static std::vector<log_line> l;
  return l;
}
bool echo = false;
void (*observer)(const log_line&) = nullptr;
std::mutex log_mutex;  // module code may print from several threads
}  // namespace

void log_append(int level, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard lock(log_mutex);
  if (echo) std::fprintf(stderr, "<%d>%s\n", level, text.c_str());
  lines().push_back({level, std::move(text)});
  if (observer) observer(lines().back());
}
const std::vector<log_line>& kernel_log() { return lines(); }
void clear_kernel_log() { lines().clear(); }
void set_log_echo(bool on) { echo = on; }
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
