// Parsers that work on a private, writable copy of the command line.
#include "lib/cmdline.h"
#include "lib/lib.h"

namespace boot {

char *skip_whitespace(char *s) {
  while (is_space_class(static_cast<u8>(*s))) s++;
  return s;
}

// Splits in place and returns the start of the next parameter. For a="b c" d, the name is a, the
// value is b c without its quotes, and the result points at d.
char *split_next_param(char *args, char **param, char **val) {
  // Nothing is consumed here, so a caller must skip leading blanks first or its loop would not
  // advance.
  if (!*args || is_space_class(static_cast<u8>(*args))) {
    *param = args;
    *val = nullptr;
    return args;
  }
  bool quoted = false;
  if (*args == '"') {
    args++;
    quoted = true;
  }
  // Blanks inside quotes do not end the parameter.
  bool in_quotes = quoted;
  size_t equals = 0;  // 0: no '=' (one at position 0 is part of the name)
  size_t len = 0;
  for (; args[len]; len++) {
    if (is_space_class(static_cast<u8>(args[len])) && !in_quotes) break;
    if (equals == 0 && args[len] == '=') equals = len;
    if (args[len] == '"') in_quotes = !in_quotes;
  }

  *param = args;
  if (equals) {
    args[equals] = '\0';
    *val = args + equals + 1;
    if (**val == '"') {
      (*val)++;
      // The closing quote is dropped only when it is the parameter's last character.
      if (args[len - 1] == '"') args[len - 1] = '\0';
    } else if (quoted && args[len - 1] == '"') {
      args[len - 1] = '\0';
    }
  } else {
    *val = nullptr;
    if (quoted && len > 0 && args[len - 1] == '"') args[len - 1] = '\0';
  }

  // At the end of the line the result points at the terminator, which stops the caller's loop.
  if (!args[len]) return args + len;
  args[len] = '\0';
  return skip_whitespace(args + len + 1);
}

bool word_in_comma_list(const char *list, const char *word) {
  while (*list) {
    size_t i = 0;
    while (word[i] && list[i] == word[i]) i++;
    // Only whole words count: debug is not found in debugger.
    if (!word[i] && (list[i] == ',' || !list[i])) return true;
    list = strchr(list, ',');
    if (!list) return false;
    list++;
  }
  return false;
}

u64 parse_size_suffixed(const char *s, char **end) {
  char *e;
  u64 value = parse_uint_prefix(s, &e, 0);
  unsigned shift = 0;
  switch (*e) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  // With a suffix, 4K gives 4 << 10 = 4096 and end moves past the K; otherwise end stays where the
  // digits stopped.
  if (shift) {
    value <<= shift;
    e++;
  }
  if (end) *end = e;
  return value;
}

}  // namespace boot
