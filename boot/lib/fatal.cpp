// The boot code's reports: warnings, and stops that never return.
#include "boot/processor.h"
#include "lib/console.h"
#include "lib/formatter.h"
#include "lib/lib.h"

namespace boot {

namespace {
// Uninitialised data: only a stop on its way to the halt writes it.
char fatal_text[1024];
}  // namespace

void boot_warn(const char *message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void boot_fatal(const char *message) {
  boot_warn(message);
  console_write(" -- System halted");
  cpu::fatal_halt(message);
}

void boot_fatal_fmt(const char *format, ...) {
  va_list args;
  va_start(args, format);
  stub_vsnprintf(fatal_text, sizeof fatal_text, format, args);
  va_end(args);
  size_t length = strlen(fatal_text);
  if (length && fatal_text[length - 1] == '\n') fatal_text[length - 1] = 0;
  boot_fatal(fatal_text);
}

}  // namespace boot
