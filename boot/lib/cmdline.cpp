// Scanners that read options straight off the command line in memory. They
// never write to it, and never read past 64 KiB from its 16-byte-aligned
// start, so a line that lacks its terminator cannot run them into the void.
#include "lib/cmdline.h"

#include "boot/globals.h"
#include "lib/cmdline_scan.h"

namespace boot {

namespace {

// Bytes from the line's start up to 64 KiB past its 16-byte-aligned start.
u32 scan_limit(const char *cmdline) { return 0x10000 - static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) & 0xf); }

auto bytes_of(const char *cmdline) {
  return [p = reinterpret_cast<const u8 *>(cmdline)](u32 i) { return p[i]; };
}

}  // namespace

int cmdline_value_lookup(const char *cmdline, const char *option, char *buf, int bufsize) {
  if (!cmdline) {
    if (bufsize > 0) buf[0] = '\0';
    return -1;
  }
  return scan_option_value(bytes_of(cmdline), scan_limit(cmdline), option, buf, bufsize);
}

int cmdline_word_position(const char *cmdline, const char *word) {
  if (!cmdline) return -1;
  return scan_word_position(bytes_of(cmdline), scan_limit(cmdline), word);
}

u64 boot_cmdline_address() {
  return (static_cast<u64>(active_boot_params->ext_cmd_line_ptr) << 32) | active_boot_params->hdr.cmd_line_ptr;
}

int boot_option_value(const char *option, char *buf, int bufsize) {
  return cmdline_value_lookup(reinterpret_cast<const char *>(boot_cmdline_address()), option, buf, bufsize);
}

int boot_option_position(const char *word) {
  return cmdline_word_position(reinterpret_cast<const char *>(boot_cmdline_address()), word);
}

}  // namespace boot
