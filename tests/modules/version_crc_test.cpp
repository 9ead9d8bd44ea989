// The version CRC scheme: the same for every spelling of a type, different
// for a different signature or name.
#include <gtest/gtest.h>

#include "tavik/crc.h"

namespace {
using tavik_version::symbol_crc;
struct netdev;

TEST(version_crc, depends_on_name_and_signature_only) {
  EXPECT_EQ((symbol_crc<void(unsigned long)>("f")), (symbol_crc<void(long unsigned int)>("f")));
  EXPECT_EQ((symbol_crc<int(const char*, ...)>("f")), (symbol_crc<int(char const*, ...)>("f")));
  EXPECT_EQ((symbol_crc<unsigned long long>("v")), (symbol_crc<long long unsigned int>("v")));
  EXPECT_NE((symbol_crc<void(unsigned long)>("f")), (symbol_crc<void(long)>("f")));
  EXPECT_NE((symbol_crc<void(unsigned long)>("f")), (symbol_crc<void(unsigned long)>("g")));
  EXPECT_NE((symbol_crc<void(netdev*)>("f")), (symbol_crc<void(const netdev*)>("f")));
  EXPECT_NE((symbol_crc<void(short)>("f")), (symbol_crc<void(int)>("f")));
  // Plain CRC-32 of "f:void(int)".
  EXPECT_EQ((symbol_crc<void(int)>("f")), 0x5739adacu);
}
}  // namespace
