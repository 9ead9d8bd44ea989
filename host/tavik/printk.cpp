// _printk, the device-prefixed printers and dump_stack.
#include "tavik/printk.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tavik/device.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"

namespace tavik::host {

// Formats in two passes: the first only measures, the second writes. The measuring pass uses a
// copy because vsnprintf consumes the list it is given; the caller still ends its own list.
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // On a formatting error the raw format string stands in for the text.
  if (n < 0) return fmt;
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
  // again.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Splits a leading SOH+digit level pair off the format.
int take_level(const char*& fmt, int fallback) {
  // "\0016up" gives level 6 and leaves fmt at "up". Without a pair fmt stays put, and an empty
  // format stops at the first test.
  if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
    int level = fmt[1] - '0';
    fmt += 2;
    return level;
  }
  return fallback;
}

}  // namespace tavik::host

using namespace tavik::host;

extern "C" int _printk(const char* fmt, ...) {
  int level = take_level(fmt, 4);
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  log_append(level, text);
  // The length leaves out the level pair, which was stripped before formatting.
  return static_cast<int>(text.size());
}

extern "C" void dump_stack(void) {
  log_append(4, "CPU: 0 PID: 1 Comm: tavik-host");
  log_append(4, "Call Trace:");
  char line[64];
  // Return address 0 is dump_stack's direct caller, the one entry this trace holds.
  std::snprintf(line, sizeof line, " [<%p>]", __builtin_return_address(0));
  log_append(4, line);
}

// The level comes from the wrapper, so a level pair in fmt is not parsed here and would stay in
// the text.
static void dev_print(int level, const device* dev, const char* fmt, va_list ap) {
  std::string prefix = dev && dev->name ? std::string(dev->name) + ": " : std::string("(no device): ");
  log_append(level, prefix + vformat(fmt, ap));
}

extern "C" void _dev_info(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(6, dev, fmt, ap);
  va_end(ap);
}
extern "C" void _dev_err(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(3, dev, fmt, ap);
  va_end(ap);
}
extern "C" void _dev_warn(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(4, dev, fmt, ap);
  va_end(ap);
}

TAVIK_EXPORT(_printk);
TAVIK_EXPORT(dump_stack);
TAVIK_EXPORT(_dev_info);
TAVIK_EXPORT(_dev_err);
TAVIK_EXPORT(_dev_warn);
