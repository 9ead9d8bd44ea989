// Little-endian fields at any byte offset, without alignment or aliasing
// assumptions: the boot code reads firmware and kernel data this way, and the
// image build writes the file's headers the same way.
//
// The relocation pass runs these some 400,000 times per boot, so on a
// little-endian machine they are one word load or store: a fixed-size
// __builtin_memcpy expands inline even where -fno-builtin forbids the
// compiler to call or recognise memcpy. Elsewhere the bytes are assembled one
// by one, so the meaning stays little-endian on any host.
#pragma once
#include "boot/types.h"

namespace boot {

template <typename T>
inline T load_le(const u8 *p) {
  T v = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  __builtin_memcpy(&v, p, sizeof v);
#else
  for (unsigned i = 0; i < sizeof(T); i++) v |= (T)((T)p[i] << (8 * i));
#endif
  return v;
}

template <typename T>
inline void store_le(u8 *p, T v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  __builtin_memcpy(p, &v, sizeof v);
#else
  for (unsigned i = 0; i < sizeof(T); i++) p[i] = (u8)((u64)v >> (8 * i));
#endif
}

}  // namespace boot
