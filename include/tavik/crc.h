// Version CRCs of exported symbols.
//
// One scheme serves the host's exports, the modules' exports and the build
// tool: the CRC-32 (reflected, polynomial 0xedb88320) of the symbol's name, a
// colon and the text of its C++ type with all white space removed and each
// built-in integer type in one spelling ("ulong" for unsigned long, ...), so
// compilers that spell types differently agree. The type text comes from the
// compiler, so a change of an export's signature changes its CRC and a
// module built against the old signature is refused.
#pragma once
#include "tavik/types.h"

namespace tavik_version {

constexpr u32 crc32_step(u32 crc, char c) {
  crc ^= static_cast<u8>(c);
  for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  return crc;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

constexpr bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool word_is(const char* t, size_t b, size_t e, const char* w) {
  size_t n = 0;
  while (w[n]) ++n;
  if (e - b != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (t[b + i] != w[i]) return false;
  return true;
}

constexpr u32 crc32_text(u32 crc, const char* s) {
  while (*s) crc = crc32_step(crc, *s++);
  return crc;
}

// A run of integer keywords ("long unsigned int", "unsigned long", ...).
struct int_words {
  bool any = false, is_unsigned = false, is_signed = false, is_short = false, is_char = false;
  int longs = 0;
  constexpr bool take(const char* t, size_t b, size_t e) {
    if (word_is(t, b, e, "unsigned")) is_unsigned = true;
    else if (word_is(t, b, e, "signed")) is_signed = true;
    else if (word_is(t, b, e, "short")) is_short = true;
    else if (word_is(t, b, e, "long")) ++longs;
    else if (word_is(t, b, e, "char")) is_char = true;
    else if (!word_is(t, b, e, "int")) return false;
    any = true;
    return true;
  }
  constexpr u32 flush(u32 crc) {
    if (!any) return crc;
    const char* name = is_char    ? (is_unsigned ? "uchar" : is_signed ? "schar" : "char")
                       : is_short ? (is_unsigned ? "ushort" : "short")
                       : longs >= 2 ? (is_unsigned ? "ullong" : "llong")
                       : longs == 1 ? (is_unsigned ? "ulong" : "long")
                                    : (is_unsigned ? "uint" : "int");
    *this = int_words{};
    return crc32_text(crc, name);
  }
};

// The end of the parenthesised text at or after `at` (blanks before it
// skipped), or `at` when none starts there.
constexpr size_t after_parentheses(const char* text, size_t at, size_t end) {
  size_t i = at;
  while (i < end && is_blank(text[i])) ++i;
  if (i == end || text[i] != '(') return at;
  for (int depth = 0; i < end; ++i) {
    if (text[i] == '(') ++depth;
    else if (text[i] == ')' && --depth == 0) return i + 1;
  }
  return end;
}

// Feeds text[begin, end) without white space, with integer types in their
// one spelling and without attributes (clang spells a function's noreturn
// into its type, GCC does not; it is no part of the signature).
constexpr u32 crc32_feed(u32 crc, const char* text, size_t begin, size_t end) {
  int_words run;
  for (size_t i = begin; i < end;) {
    char c = text[i];
    if (is_blank(c)) {
      ++i;
    } else if (is_ident(c)) {
      size_t j = i;
      while (j < end && is_ident(text[j])) ++j;
      if (word_is(text, i, j, "__attribute__")) {
        i = after_parentheses(text, j, end);
        continue;
      }
      if (!run.take(text, i, j)) {
        crc = run.flush(crc);
        for (size_t k = i; k < j; ++k) crc = crc32_step(crc, text[k]);
      }
      i = j;
    } else {
      crc = run.flush(crc);
      crc = crc32_step(crc, c);
      ++i;
    }
  }
  return run.flush(crc);
}

constexpr size_t text_length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <class T>
constexpr const char* type_text() { return __PRETTY_FUNCTION__; }

// Digest of name + ':' + type, where the type is taken from the compiler's
// "... T = <type>]" spelling of type_text<T>().
template <class T>
constexpr u32 symbol_crc(const char* name) {
  const char* t = type_text<T>();
  size_t n = text_length(t), begin = 0;
  for (size_t i = 0; i + 3 < n; ++i)
    if (t[i] == 'T' && t[i + 1] == ' ' && t[i + 2] == '=' && t[i + 3] == ' ') { begin = i + 4; break; }
  size_t end = n;
  while (end > begin && t[end - 1] != ']') --end;
  if (end > begin) --end;
  u32 crc = 0xffffffffu;
  crc = crc32_feed(crc, name, 0, text_length(name));
  crc = crc32_step(crc, ':');
  crc = crc32_feed(crc, t, begin, end);
  return ~crc;
}

}  // namespace tavik_version

#define TAVIK_SYMBOL_CRC(sym) (::tavik_version::symbol_crc<decltype(sym)>(#sym))
