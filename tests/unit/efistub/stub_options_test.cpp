// The options that steer the stub.
#include <gtest/gtest.h>

#include <string>

#include "efistub/stub_options.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// Runs parse_stub_options() on command lines and compares all the option globals at once with the
// expected set. The parser works on a pool copy of the line, so the tests also check its length
// limit, its release and what happens when the pool has no room. The globals keep their values
// between calls and have to be reset before each line.
class StubOptions : public FirmwareTest {};

struct options_seen {
  u8 nokaslr, noinitrd, no5lvl;
  s32 mem_encrypt;
  u8 nochunk, nosoftreserve, pci_dma;
  s32 log_level;
  bool operator==(const options_seen &) const = default;
};

// The values are matched to the fields by position, so this order, the struct's and that of the
// table rows have to change together.
options_seen seen() {
  return {stub_nokaslr,       stub_noinitrd,      stub_no5lvl, stub_mem_encrypt, stub_nochunk, stub_nosoftreserve,
          stub_disable_early_pci_dma, stub_log_level};
}

// The last of quiet (4) and efi=debug (10) sets the log level. A later efi= also decides nochunk
// anew, so "efi=nochunk efi=debug" ends with 0. The no_ form of the PCI option wins in either
// order.
TEST_F(StubOptions, CommandLineTable) {
  struct {
    const char *line;
    options_seen want;
  } cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"   nokaslr  noinitrd\tno5lvl", {1, 1, 1, 0, 0, 0, 0, 5}},
      {"nokaslr=1 noinitrd=no", {1, 1, 0, 0, 0, 0, 0, 5}},
      {"quiet -- nokaslr", {0, 0, 0, 0, 0, 0, 0, 4}},
      {"quiet --=x nokaslr", {1, 0, 0, 0, 0, 0, 0, 4}},  // "--" with a value does not end the parse
      {"mem_encrypt", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"mem_encrypt=on,off", {0, 0, 0, 1, 0, 0, 0, 5}},
      {"mem_encrypt=off", {0, 0, 0, -1, 0, 0, 0, 5}},
      {"mem_encrypt=onx", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"mem_encrypt=on mem_encrypt=maybe", {0, 0, 0, 1, 0, 0, 0, 5}},
      {"efi=nochunk efi=debug", {0, 0, 0, 0, 0, 0, 0, 10}},
      {"efi=nochunk,nosoftreserve", {0, 0, 0, 0, 1, 1, 0, 5}},
      {"efi=disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 1, 5}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"efi=debug quiet", {0, 0, 0, 0, 0, 0, 0, 4}},
      {"quiet efi=debug", {0, 0, 0, 0, 0, 0, 0, 10}},
      {"efi", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"efi=nochunkx,debugx", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"xnokaslr quiet=1 \"nokaslr\"", {1, 0, 0, 0, 0, 0, 0, 4}},
      {"video=efifb:auto video=vesafb:x", {0, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const auto &c : cases) {
    reset_stub_globals();
    // Set again after the reset, because the parser needs the firmware's pool.
    stub_system_table = fw->system_table();
    ASSERT_EQ(parse_stub_options(c.line), EFI_SUCCESS) << c.line;
    EXPECT_EQ(seen(), c.want) << c.line;
    EXPECT_EQ(soft_reserve_enabled(), !c.want.nosoftreserve) << c.line;
  }
  EXPECT_TRUE(live().empty());
}

TEST_F(StubOptions, OnlyTheFirst2047BytesAreParsed) {
  struct {
    unsigned spaces;
    u8 noinitrd;
  } cases[] = {
      {2039, 1},  // noinitrd ends at byte 2047
      {2040, 0},  // its last letter is byte 2048: "noinitr" is parsed
  };
  for (const auto &c : cases) {
    reset_stub_globals();
    stub_system_table = fw->system_table();
    // 2039 spaces and 8 letters make 2047 bytes. nokaslr then starts at byte 2049 or later, so it
    // is cut off in both cases.
    std::string line = std::string(c.spaces, ' ') + "noinitrd nokaslr";
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_noinitrd, c.noinitrd) << c.spaces;
    EXPECT_EQ(stub_nokaslr, 0);
  }
}

TEST_F(StubOptions, NoCommandLineAndNoPool) {
  EXPECT_TRUE(soft_reserve_enabled());
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
  fw->fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
  // No option is applied when the copy cannot be made.
  EXPECT_EQ(stub_nokaslr, 0);
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace boot::test
