// Little-endian fields at any byte offset, without alignment or aliasing
// assumptions: the boot code reads firmware and kernel data this way, and the
// image build writes the file's headers the same way.
#pragma once
#include "boot/types.h"

namespace boot {

template <typename T>
constexpr T load_le(const u8 *p) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); i++) v |= (T)((T)p[i] << (8 * i));
  return v;
}

template <typename T>
constexpr void store_le(u8 *p, T v) {
  for (unsigned i = 0; i < sizeof(T); i++) p[i] = (u8)((u64)v >> (8 * i));
}

}  // namespace boot
