// Version CRCs of exported symbols.
//
// One scheme serves the host's exports, the modules' exports and the build
// tool: the CRC-32 (reflected, polynomial 0xedb88320) of the symbol's name, a
// colon and the text of its C++ type with all white space removed. The type
// text comes from the compiler, so a change of an export's signature changes
// its CRC and a module built against the old signature is refused.
#pragma once
#include "tavik/types.h"

namespace tavik_version {

constexpr u32 crc32_step(u32 crc, char c) {
  crc ^= static_cast<u8>(c);
  for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  return crc;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Feeds text[begin, end) without white space.
constexpr u32 crc32_feed(u32 crc, const char* text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i)
    if (!is_blank(text[i])) crc = crc32_step(crc, text[i]);
  return crc;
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
