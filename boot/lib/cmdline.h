// Reading the kernel command line.
#pragma once
#include "boot/types.h"

namespace boot {

// Character classes of ISO 8859-1, one byte of bits per byte value.
enum : u8 {
  CT_UPPER = 0x01,
  CT_LOWER = 0x02,
  CT_DIGIT = 0x04,
  CT_CNTRL = 0x08,
  CT_PUNCT = 0x10,
  CT_SPACE = 0x20,
  CT_HEX = 0x40,
  CT_HARD_SPACE = 0x80,
};
extern const u8 char_class_table[256];
inline bool is_space_class(u8 c) { return char_class_table[c] & CT_SPACE; }

int cmdline_value_lookup(const char *cmdline, const char *option, char *buf, int bufsize);
int cmdline_word_position(const char *cmdline, const char *word);
u64 boot_cmdline_address();
int boot_option_value(const char *option, char *buf, int bufsize);
int boot_option_position(const char *word);
char *skip_whitespace(char *s);
char *split_next_param(char *args, char **param, char **val);
bool word_in_comma_list(const char *list, const char *word);
u64 parse_size_suffixed(const char *s, char **end);

}  // namespace boot
