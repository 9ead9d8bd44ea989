// Scanners that read options straight off the command line in memory. They
// never write to it, and never read past 64 KiB from its 16-byte-aligned
// start, so a line that lacks its terminator cannot run them into the void.
#include "decompressor/cmdline.h"

#include "boot/globals.h"

namespace boot {

namespace {

// Every control byte and the blank separate words here; the splitter's
// space class is a different notion.
bool is_separator(u8 c) { return c <= 0x20; }

const u8 *scan_bound(const char *cmdline) {
  return reinterpret_cast<const u8 *>((reinterpret_cast<uintptr_t>(cmdline) & ~uintptr_t{0xf}) + 0x10000);
}

}  // namespace

int cmdline_value_lookup(const char *cmdline, const char *option, char *buf, int bufsize) {
  enum { between, matching, skipping, value } state = between;
  int len = -1;     // length of the last value, -1 while none was seen
  int stored = 0;   // bytes of it in buf
  if (cmdline) {
    const u8 *bound = scan_bound(cmdline);
    const char *opt = option;
    for (const u8 *p = reinterpret_cast<const u8 *>(cmdline); p < bound && *p; p++) {
      u8 c = *p;
      switch (state) {
        case between:
          if (is_separator(c)) break;
          state = matching;
          opt = option;
          [[fallthrough]];
        case matching:
          if (c == '=' && !*opt) {
            state = value;
            len = stored = 0;
          } else if (is_separator(c)) {
            state = between;
          } else if (c != static_cast<u8>(*opt++)) {
            state = skipping;
          }
          break;
        case skipping:
          if (is_separator(c)) state = between;
          break;
        case value:
          if (is_separator(c)) {
            state = between;
            break;
          }
          if (bufsize > 0 && stored < bufsize - 1) buf[stored++] = static_cast<char>(c);
          len++;
          break;
      }
    }
  }
  if (bufsize > 0) buf[stored] = '\0';
  return len;
}

int cmdline_word_position(const char *cmdline, const char *word) {
  if (!cmdline) return -1;
  enum { between, matching, skipping } state = between;
  const u8 *start = reinterpret_cast<const u8 *>(cmdline);
  const u8 *bound = scan_bound(cmdline);
  const u8 *candidate = start;
  const char *w = word;
  for (const u8 *p = start; p < bound; p++) {
    u8 c = *p;
    switch (state) {
      case between:
        if (!c) return 0;
        if (is_separator(c)) break;
        state = matching;
        candidate = p;
        w = word;
        [[fallthrough]];
      case matching:
        if (!*w) {
          // The whole word matched: it counts only if the line's word ends here.
          if (!c || is_separator(c)) return static_cast<int>(candidate - start) + 1;
          state = skipping;
        } else if (!c) {
          return 0;
        } else if (is_separator(c)) {
          state = between;
        } else if (c != static_cast<u8>(*w++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (!c) return 0;
        if (is_separator(c)) state = between;
        break;
    }
  }
  return 0;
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
