// The leveled printer and its UTF-8 to UTF-16 console output.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "efistub/message.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

class Printer : public FirmwareTest {
 protected:
  std::u16string units() const {
    std::u16string all;
    for (const auto &chunk : fw->console_chunks()) all += chunk;
    return all;
  }
};

TEST_F(Printer, LevelsPrefixAndThreshold) {
  struct {
    const char *format;
    s32 threshold;
    const char *printed;
    int result;
  } cases[] = {
      {STUB_LEVEL_INFO "hello\n", 5, "", 0},
      {STUB_LEVEL_INFO "hello\n", 10, "EFI stub: hello\r\n", 6},
      {STUB_LEVEL_ERROR "ERROR: x\n", 4, "EFI stub: ERROR: x\r\n", 9},
      {STUB_LEVEL_WARNING "WARNING: w\n", 5, "EFI stub: WARNING: w\r\n", 11},
      {STUB_LEVEL_WARNING "WARNING: w\n", 4, "", 0},
      {STUB_LEVEL_DEBUG "DEBUG: d\n", 7, "", 0},
      {STUB_LEVEL_DEBUG "DEBUG: d\n", 8, "EFI stub: DEBUG: d\r\n", 9},
      {"\001" "0" "zero\n", 4, "EFI stub: zero\r\n", 5},  // the lowest level is a level too
      {"plain\n", 4, "plain\r\n", 6},
      {"\001c" "continued\n", 4, "continued\r\n", 10},
      {"\001" "8" "x", 4, "\001" "8x", 3},
      {"\001", 4, "\001", 1},
  };
  for (const auto &c : cases) {
    fw->clear_console();
    stub_log_level = c.threshold;
    EXPECT_EQ(stub_message(c.format), c.result) << c.format;
    EXPECT_EQ(console(), c.printed) << c.format;
  }
}

TEST_F(Printer, LongMessagesAreCutAt255Bytes) {
  std::string exact(255, 'a'), over(256, 'b');
  EXPECT_EQ(stub_message("%s", exact.c_str()), 255);
  EXPECT_EQ(console(), exact);
  fw->clear_console();
  EXPECT_EQ(stub_message(STUB_LEVEL_ERROR "%s", over.c_str()), -1);
  EXPECT_EQ(console(), "EFI stub: " + over.substr(0, 255) + "[Message truncated]\r\n");
}

TEST_F(Printer, LineFeedsGainACarriageReturnAndOthersStay) {
  // A carriage return in the text is kept as it is; every line feed gets
  // one of its own before it.
  print_utf8("a\nb\rc\r\n");
  EXPECT_EQ(units(), u"a\r\nb\rc\r\r\n");
}

TEST_F(Printer, DecodesUtf8AndShowsBrokenBytesOneUnitEach) {
  struct {
    const char *bytes;
    std::u16string units;
  } cases[] = {
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {"\xc0\x80", u"\u00c0\u0080"},                  // overlong
      {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},        // overlong
      {"\xf0\x80\x80\x80", u"\u00f0\u0080\u0080\u0080"},
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},        // an encoded surrogate
      {"\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},        // the last surrogate
      {"\xed\x9f\xbf", u"\ud7ff"},                      // the last code point before them
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above 0x10ffff
      {"\xc3", u"\u00c3"},                            // cut by the end
      {"\xe2\x82" "A", u"\u00e2\u0082A"},             // cut by another character
      {"\x80", u"\u0080"},                            // a stray continuation byte
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"\xff", u"\u00ff"},
  };
  for (const auto &c : cases) {
    fw->clear_console();
    print_utf8(c.bytes);
    EXPECT_EQ(units(), c.units) << c.bytes;
  }
}

TEST_F(Printer, ThreeHundredBytesGoOutInThreePieces) {
  print_utf8(std::string(300, 'x').c_str());
  ASSERT_EQ(fw->console_chunks().size(), 3u);
  EXPECT_EQ(fw->console_chunks()[0].size(), 126u);
  EXPECT_EQ(fw->console_chunks()[1].size(), 126u);
  EXPECT_EQ(fw->console_chunks()[2].size(), 48u);
}

// Over random texts of ASCII, line feeds and characters of every UTF-8
// length: no piece is longer than 128 units, none ends inside a surrogate
// pair or between a carriage return and its line feed, and together they
// are the whole text.
TEST_F(Printer, PiecesNeverSplitACharacter) {
  const char *pieces[] = {"a", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\r"};
  const std::u16string converted[] = {u"a", u"\r\n", u"\u00e9", u"\u20ac", u"\xd83d\xde00", u"\u00c3", u"\r"};
  std::mt19937 rng(14);
  for (int round = 0; round < 200; round++) {
    fw->clear_console();
    std::string text;
    std::u16string want;
    for (int n = rng() % 400; n > 0; n--) {
      unsigned i = rng() % 7;
      if (i == 5 && n > 1) i = 0;  // a cut sequence only at the end
      text += pieces[i];
      want += converted[i];
    }
    print_utf8(text.c_str());
    EXPECT_EQ(units(), want);
    for (const auto &chunk : fw->console_chunks()) {
      ASSERT_LE(chunk.size(), 128u);
      ASSERT_FALSE(chunk.empty());
      char16_t tail = chunk.back();
      EXPECT_FALSE(tail >= 0xd800 && tail <= 0xdbff);
      EXPECT_FALSE(tail == u'\r' && &chunk != &fw->console_chunks().back() &&
                   (&chunk + 1)->front() == u'\n');
    }
  }
}

TEST_F(Printer, NoConsoleNoOutput) {
  fw->system_table()->ConOut = nullptr;
  EXPECT_EQ(stub_message(STUB_LEVEL_ERROR "ERROR: nowhere\n"), 15);
  EXPECT_EQ(fw->calls("OutputString"), 0u);
}

}  // namespace
}  // namespace boot::test
