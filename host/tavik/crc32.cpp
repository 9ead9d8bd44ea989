// CRC-32 in its reflected form and the byte bit-reversal table.
#include "tavik/crc32.h"

#include <array>

#include "tavik/host_export.h"

namespace {
constexpr std::array<u32, 256> crc_table = [] {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
    t[i] = c;
  }
  return t;
}();
constexpr std::array<u8, 256> reversed = [] {
  std::array<u8, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<u8>(r);
  }
  return t;
}();
}  // namespace

extern "C" {
const u8 byte_rev_table[256] = {
#define R(i) reversed[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// No final inversion: callers seed and invert as their format wants.
u32 crc32_le(u32 crc, const unsigned char* p, size_t len) {
  while (len--) crc = (crc >> 8) ^ crc_table[(crc ^ *p++) & 0xff];
  return crc;
}
}

TAVIK_EXPORT(crc32_le);
TAVIK_EXPORT(byte_rev_table);
