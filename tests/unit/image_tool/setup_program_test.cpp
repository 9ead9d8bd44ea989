// The setup program's bytes the image build takes: none where the build
// writes the header, the compatibility record or the release string, and the
// signature at 0x4678.
#include <gtest/gtest.h>

#include "assemble.h"

using namespace tools;

namespace {

constexpr uint32_t base = 0x200;  // the setup bytes start at this file offset

std::vector<uint8_t> setup_program() {
  std::vector<uint8_t> s(0x4e00, 0);
  const uint8_t signature[] = {0x55, 0xaa, 0x5a, 0x5a};
  std::copy(std::begin(signature), std::end(signature), s.begin() + 0x4678 - base);
  return s;
}

std::string refusal(const std::vector<uint8_t> &setup) {
  try {
    check_setup("setup.bin", setup);
  } catch (const build_error &e) {
    return e.what();
  }
  return "";
}

TEST(setup_program, a_byte_where_the_build_writes_is_refused) {
  struct {
    uint32_t offset;
    const char *refusal;  // empty: accepted
  } cases[] = {
      {0x200, "setup header (file offset 0x200)"},
      {0x26b, "setup header (file offset 0x26b)"},
      {0x26c, ""},
      {0x3fff, ""},
      {0x4000, "compatibility record (file offset 0x4000)"},
      {0x401f, "compatibility record (file offset 0x401f)"},
      {0x4020, ""},
      {0x44ff, ""},
      {0x4500, "release string (file offset 0x4500)"},
      {0x4677, "release string (file offset 0x4677)"},
      {0x467c, ""},
  };
  for (const auto &c : cases) {
    auto s = setup_program();
    s[c.offset - base] = 0x90;
    std::string why = refusal(s);
    if (*c.refusal)
      EXPECT_NE(why.find(c.refusal), std::string::npos) << std::hex << c.offset << ": " << why;
    else
      EXPECT_EQ(why, "") << std::hex << c.offset;
  }
}

TEST(setup_program, it_must_carry_its_signature_and_fit_its_sectors) {
  auto unsigned_program = setup_program();
  unsigned_program[0x4678 - base] = 0;
  EXPECT_NE(refusal(unsigned_program).find("signature"), std::string::npos);
  EXPECT_NE(refusal(std::vector<uint8_t>(0x4000)).find("signature"), std::string::npos);
  auto too_long = setup_program();
  too_long.resize(0x4e01);
  EXPECT_NE(refusal(too_long).find("larger than its 0x27 sectors"), std::string::npos);
}

}  // namespace
