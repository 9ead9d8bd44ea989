// The two command-line scanners, over any source of bytes: the decompressor
// reads the line through a pointer, the 16-bit setup program through a
// segment. `line(i)` yields the i-th byte; no byte at or past `limit` is read.
// They never write to the line.
#pragma once
#include "boot/types.h"

namespace boot {

// Every control byte and the blank separate words here; the splitter's
// space class is a different notion.
inline bool is_cmdline_separator(u8 c) { return c <= 0x20; }

// The length of the value of the last option=value (even where buf was too
// small for it), or -1 when the option never occurs. buf receives the value
// cut to bufsize - 1 bytes and a terminator.
template <class Line>
int scan_option_value(const Line &line, u32 limit, const char *option, char *buf, int bufsize) {
  enum { between, matching, skipping, value } state = between;
  int len = -1;    // length of the last value, -1 while none was seen
  int stored = 0;  // bytes of it in buf
  const char *opt = option;
  for (u32 i = 0; i < limit; i++) {
    u8 c = line(i);
    if (!c) break;
    switch (state) {
      case between:
        if (is_cmdline_separator(c)) break;
        state = matching;
        opt = option;
        [[fallthrough]];
      case matching:
        if (c == '=' && !*opt) {
          state = value;
          len = stored = 0;
        } else if (is_cmdline_separator(c)) {
          state = between;
        } else if (c != static_cast<u8>(*opt++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (is_cmdline_separator(c)) state = between;
        break;
      case value:
        if (is_cmdline_separator(c)) {
          state = between;
          break;
        }
        if (bufsize > 0 && stored < bufsize - 1) buf[stored++] = static_cast<char>(c);
        len++;
        break;
    }
  }
  if (bufsize > 0) buf[stored] = '\0';
  return len;
}

// The 1-based position of the first whole word equal to word, 0 when there
// is none.
template <class Line>
int scan_word_position(const Line &line, u32 limit, const char *word) {
  enum { between, matching, skipping } state = between;
  u32 candidate = 0;
  const char *w = word;
  for (u32 i = 0; i < limit; i++) {
    u8 c = line(i);
    switch (state) {
      case between:
        if (!c) return 0;
        if (is_cmdline_separator(c)) break;
        state = matching;
        candidate = i;
        w = word;
        [[fallthrough]];
      case matching:
        if (!*w) {
          // The whole word matched: it counts only if the line's word ends here.
          if (!c || is_cmdline_separator(c)) return static_cast<int>(candidate) + 1;
          state = skipping;
        } else if (!c) {
          return 0;
        } else if (is_cmdline_separator(c)) {
          state = between;
        } else if (c != static_cast<u8>(*w++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (!c) return 0;
        if (is_cmdline_separator(c)) state = between;
        break;
    }
  }
  return 0;
}

}  // namespace boot
