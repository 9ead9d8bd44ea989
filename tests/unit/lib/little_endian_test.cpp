// Little-endian fields at odd offsets: the byte order, the width, and the
// bytes around a stored field left alone.
#include <gtest/gtest.h>

#include <vector>

#include "boot/little_endian.h"

namespace {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

// Bytes 0x10, 0x11, ... so every field read shows where it started.
std::vector<u8> counting_bytes() {
  std::vector<u8> v(24);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<u8>(0x10 + i);
  return v;
}

TEST(little_endian, loads_the_lowest_byte_first_at_any_offset) {
  auto b = counting_bytes();
  EXPECT_EQ(boot::load_le<u16>(b.data() + 1), 0x1211u);
  EXPECT_EQ(boot::load_le<u32>(b.data() + 3), 0x16151413u);
  EXPECT_EQ(boot::load_le<u64>(b.data() + 5), 0x1c1b1a1918171615ull);
  EXPECT_EQ(boot::load_le<u64>(b.data() + 16), 0x2726252423222120ull);
}

TEST(little_endian, stores_the_lowest_byte_first_and_only_the_field) {
  struct {
    size_t offset, width;
    u64 value;
  } cases[] = {{1, 2, 0xbeef}, {3, 4, 0xdeadbeef}, {5, 8, 0x0123456789abcdefull}, {15, 8, 0xfedcba9876543210ull}};
  for (const auto &c : cases) {
    auto ours = counting_bytes(), expected = ours;
    for (size_t i = 0; i < c.width; i++) expected[c.offset + i] = static_cast<u8>(c.value >> (8 * i));
    if (c.width == 2) boot::store_le<u16>(ours.data() + c.offset, static_cast<u16>(c.value));
    if (c.width == 4) boot::store_le<u32>(ours.data() + c.offset, static_cast<u32>(c.value));
    if (c.width == 8) boot::store_le<u64>(ours.data() + c.offset, c.value);
    EXPECT_EQ(ours, expected) << "width " << c.width << " at " << c.offset;
  }
}

}  // namespace
