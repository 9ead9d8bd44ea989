// Debug sites: records in __dyndbg whose print is reached through a jump
// site listed in __jump_table. The site is a 5-byte no-op in the file; the
// host switches the record on by setting its print flag and turning the
// no-op into a jump to the print.
#pragma once
#include "tavik/types.h"

#define DEBUG_SITE_PRINT 0x01u
#define DEBUG_SITE_STACK 0x40u  // dump the stack after the message
#define DEBUG_SITE_CLASS_NONE 0x3fu

struct debug_site_record {
  const char* modname;
  const char* function;
  const char* filename;
  const char* format;
  u32 line_class_flags;  // line bits 0-17, class 18-23, flags 24-31
  u32 reserved;
  u8 key[16];  // jump key named by __jump_table entries
};
static_assert(sizeof(debug_site_record) == 56, "debug_site_record layout");

// __jump_table entry: code site and target relative to their fields, the key
// relative to its field (low bit 0: the branch is off by default).
struct jump_key_site {
  s32 code;
  s32 target;
  s64 key;
};
static_assert(sizeof(jump_key_site) == 16, "jump_key_site layout");

static inline __attribute__((always_inline)) bool debug_site_branch(u8* key) {
  asm goto(
      "1: .byte 0x0f,0x1f,0x44,0x00,0x00\n\t"
      ".pushsection __jump_table, \"aw\"\n\t.balign 8\n\t"
      ".long 1b - .\n\t.long %l[on] - .\n\t.quad %c0 - .\n\t.popsection"
      :
      : "i"(key)
      :
      : on);
  return false;
on:
  return true;
}

#ifndef TAVIK_MODULE_NAME
#define TAVIK_MODULE_NAME "module"
#endif
#ifndef TAVIK_SOURCE_PATH
#define TAVIK_SOURCE_PATH __FILE__
#endif

// Declares the site's record and runs `call` (which names the record as
// `site`) only while the host has switched it on.
#define DEBUG_SITE(fmt, call)                                                               \
  do {                                                                                     \
    __attribute__((section("__dyndbg"), aligned(8))) static struct debug_site_record site = { \
        TAVIK_MODULE_NAME, __func__, TAVIK_SOURCE_PATH, fmt,                                  \
        ((u32)__LINE__ & 0x3ffffu) | (DEBUG_SITE_CLASS_NONE << 18), 0, {0}};               \
    if (debug_site_branch(site.key)) { call; }                                             \
  } while (0)
