// The kernel command line from the loaded image's load options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efistub/load_options.h"
#include "firmware/measurement.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::allocation;

std::vector<u8> utf16_bytes(const std::u16string &text) {
  std::vector<u8> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// An EFI_LOAD_OPTION: attributes, the path list's length, a description,
// one file-path node and the end node, then the optional data.
std::vector<u8> load_option(u32 attributes, const std::vector<u8> &optional, int path_length = -1,
                            std::vector<u8> path = {4, 4, 8, 0, 'k', 0, 0, 0, 0x7f, 0xff, 4, 0}) {
  std::vector<u8> out;
  auto put = [&](u64 v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back((u8)(v >> (8 * i)));
  };
  put(attributes, 4);
  put(path_length < 0 ? path.size() : (u64)path_length, 2);
  for (char16_t c : std::u16string(u"Tavik\0", 6)) put(c, 2);
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

class CommandLine : public FirmwareTest {
 protected:
  // The command line built from these options; it must be the one live
  // allocation, of EfiLoaderData pool.
  std::string build(const std::vector<u8> &options) {
    fw->set_load_options(options);
    u64 line = load_options_to_cmdline(fw->loaded_image());
    if (!line) return "<none>";
    std::string text((const char *)line);
    EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pool, line, text.size() + 1, EfiLoaderData}}));
    fw->boot_services()->FreePool((void *)line);
    return text;
  }
  std::string build(const std::u16string &text) { return build(utf16_bytes(text + u'\0')); }
};

TEST_F(CommandLine, ConvertsUpToTheFirstZeroUnitOrLineFeed) {
  struct {
    std::vector<u8> options;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{'q'}, ""},                                          // one byte: no whole unit
      {utf16_bytes(u"quiet splash"), "quiet splash"},       // no terminator: read within the size
      {utf16_bytes(std::u16string(u"ab\0cd", 5)), "ab"},
      {utf16_bytes(u"root=/dev/sda\nignored"), "root=/dev/sda"},
      {{'a', 0, 'b', 0, 'c'}, "ab"},                        // an odd last byte is not read
      {utf16_bytes(u"x\u00e9\u20ac"), "x\xc3\xa9\xe2\x82\xac"},
      {utf16_bytes(u"\u07ff\u0800"), "\xdf\xbf\xe0\xa0\x80"},  // the last 2-byte and first 3-byte forms
      {utf16_bytes(u"a\xd83d\xde00" "b"), "a\xf0\x9f\x98\x80" "b"},
      {utf16_bytes(u"a\xdc00" "b"), "a\xef\xbf\xbd" "b"},  // a lone low surrogate
      {utf16_bytes(u"a\xd83d" "b"), "a\xef\xbf\xbd" "b"},  // a high surrogate without its pair
      {utf16_bytes(u"ab\xd83d"), "ab"},                     // half a pair at the very end
  };
  for (const auto &c : cases) EXPECT_EQ(build(c.options), c.line) << c.line;
  EXPECT_EQ(console(), "");
}

TEST_F(CommandLine, OverTheLimitCutsAtTheLastWhitespaceOutsideQuotes) {
  std::u16string words;
  while (words.size() < 2040) words += u"word ";
  words.resize(2040);  // ends in a space
  struct {
    std::u16string options;
    std::string line;
    std::string error;
  } cases[] = {
      {std::u16string(2047, u'a'), std::string(2047, 'a'), ""},
      {std::u16string(2046, u'a') + u"\u00e9", "", "truncated to 0 bytes"},  // 2048 bytes, no whitespace
      {std::u16string(3000, u'x'), "", "truncated to 0 bytes"},
      {words + u" abcdefgh", std::string(words.begin(), words.end()), "truncated to 2040 bytes"},
      {u"one two \"" + std::u16string(2100, u' ') + u"\"", "one two", "truncated to 7 bytes"},
      {u"a\tb" + std::u16string(2100, u'c'), "a", "truncated to 1 bytes"},
  };
  for (const auto &c : cases) {
    fw->clear_console();
    EXPECT_EQ(build(c.options), c.line) << c.error;
    if (c.error.empty())
      EXPECT_EQ(console(), "");
    else
      EXPECT_EQ(console(), "EFI stub: ERROR: Command line is too long: " + c.error + "\r\n");
  }
}

TEST_F(CommandLine, LoadOptionDescriptorGivesItsOptionalData) {
  EXPECT_EQ(build(load_option(1, utf16_bytes(u"quiet"))), "quiet");
  EXPECT_EQ(console(),
            "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
            "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
  fw->clear_console();
  // Once per boot, and no optional data is an empty line.
  EXPECT_EQ(build(load_option(0x1 | 0x8 | 0x100, {})), "");
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw->loaded_image()->LoadOptionsSize, load_option(0x109, {}).size());
  // The initial-RAM-disk loader reads the same replacement: nothing left is
  // no options at all.
  std::vector<u8> bare = load_option(1, {});
  const void *options = bare.data();
  u32 size = (u32)bare.size();
  load_option_workaround(&options, &size);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 0u);
}

// The options are measured as the firmware gave them, whenever there are any.
TEST_F(CommandLine, NonEmptyOptionsAreMeasured) {
  auto &tpm = host::add_tcg2(*fw);
  struct {
    std::vector<u8> options;
    size_t events;
  } cases[] = {{{}, 0}, {{'q'}, 1}, {utf16_bytes(u"quiet"), 1}, {load_option(1, utf16_bytes(u"quiet")), 1}};
  for (const auto &c : cases) {
    tpm.handed.clear();
    fw->set_load_options(c.options);
    u64 line = load_options_to_cmdline(fw->loaded_image());
    ASSERT_NE(line, 0u);
    fw->boot_services()->FreePool((void *)line);
    EXPECT_EQ(tpm.handed.size(), c.events) << c.options.size();
  }
}

TEST_F(CommandLine, MalformedDescriptorsAreTakenAsText) {
  std::vector<u8> quiet = utf16_bytes(u"quiet");
  struct {
    const char *why;
    std::vector<u8> options;
  } cases[] = {
      {"force-reconnect attribute", load_option(0x2, quiet)},
      {"path length one short", load_option(1, quiet, 11)},
      {"path length one long", load_option(1, quiet, 13)},
      {"node shorter than its head", load_option(1, quiet, -1, {4, 4, 3, 0, 0x7f, 0xff, 4, 0})},
      {"node past the options", load_option(1, {}, -1, {4, 4, 0x40, 0})},
      {"no end node", load_option(1, {}, -1, {4, 4, 4, 0})},
      {"description without terminator", {1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0}},
      {"five bytes", {1, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    fw->set_load_options(c.options);
    const void *options = fw->loaded_image()->LoadOptions;
    u32 size = fw->loaded_image()->LoadOptionsSize;
    load_option_workaround(&options, &size);
    EXPECT_EQ(options, fw->loaded_image()->LoadOptions) << c.why;
    EXPECT_EQ(size, c.options.size()) << c.why;
  }
  EXPECT_EQ(console(), "");
}

TEST_F(CommandLine, EndNodeTypeIsTakenModulo0x80) {
  std::vector<u8> options = load_option(1, utf16_bytes(u"x"), -1, {0xff, 0xff, 4, 0});
  EXPECT_EQ(build(options), "x");
}

TEST_F(CommandLine, NoPoolNoCommandLine) {
  fw->fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  fw->set_load_options(u"quiet");
  EXPECT_EQ(load_options_to_cmdline(fw->loaded_image()), 0u);
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace boot::test
