// The command line, read where the loader left it: through the segment of
// its linear address, so at most the 64 KiB from its 16-byte-aligned start.
#include "lib/cmdline_scan.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

auto bytes_at(u32 address) {
  return [segment = static_cast<u16>(address >> 4), start = address & 0xf](u32 i) {
    return far_read8(segment, static_cast<u16>(start + i));
  };
}
u32 scan_limit(u32 address) { return 0x10000 - (address & 0xf); }

}  // namespace

int setup_option_value(u32 address, const char *name, char *buffer, int size) {
  if (!address) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  return scan_option_value(bytes_at(address), scan_limit(address), name, buffer, size);
}

int setup_option_present(u32 address, const char *name) {
  if (!address) return -1;
  return scan_word_position(bytes_at(address), scan_limit(address), name);
}

int setup_cmdline_value(const char *name, char *buffer, int size) {
  u32 address = hdr().cmd_line_ptr;
  if (address >= REAL_MODE_LIMIT) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  return setup_option_value(address, name, buffer, size);
}

bool setup_cmdline_flag(const char *name) {
  u32 address = hdr().cmd_line_ptr;
  return address >= REAL_MODE_LIMIT || setup_option_present(address, name) != 0;
}

}  // namespace boot::setup
