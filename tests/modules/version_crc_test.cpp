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

// The type texts GCC and clang give one type, with the attributes clang
// spells into it: the module a GCC-built host's CRCs went into loads in a
// clang-built host.
TEST(version_crc, is_the_same_for_each_compiler_s_spelling) {
  struct row {
    const char* gcc;
    const char* clang;
  } rows[] = {
      {"void(unsigned char, long unsigned int, long unsigned int)",
       "void (unsigned char, unsigned long, unsigned long) __attribute__((noreturn))"},
      {"void()", "void () __attribute__((noreturn))"},
      {"int(int)", "int (int) __attribute__ ((noreturn, cold))"},
  };
  auto crc = [](const char* text) {
    return tavik_version::crc32_feed(0xffffffffu, text, 0, tavik_version::text_length(text));
  };
  for (auto& r : rows) EXPECT_EQ(crc(r.gcc), crc(r.clang)) << r.clang;
  EXPECT_NE(crc("int(int)"), crc("int(long) __attribute__((noreturn))"));
}
}  // namespace
