// The main routine's text screen: the loader's geometry cut to the text
// window, under the console that draws on it.
#include "console_fixture.h"
#include "decompressor/decompressor_main.h"

namespace {

using namespace console_test;

using screen_test = console_fixture;

// The loader's geometry (up to 255 x 255 cells, about 127 KiB) is cut to
// the lines that fit the 32 KiB text window. A screen's worth of text and
// two scrolls from its last line touch no byte of the first MiB past the
// lines kept, in either adapter's window; a screen without columns or lines
// touches nothing at all.
TEST_F(screen_test, the_screen_is_bound_to_the_text_window) {
  struct {
    u8 mode, cols, lines;
    u32 kept;  // lines of the console's screen
  } cases[] = {
      {3, 80, 25, 25},   {7, 80, 25, 25},   {3, 255, 255, 64}, {7, 255, 255, 64}, {3, 128, 128, 128},
      {3, 129, 128, 127}, {3, 80, 255, 204}, {3, 1, 255, 255},  {3, 0, 25, 25},    {3, 80, 0, 0},
      {3, 0, 0, 0},       {3, 145, 255, 112},  // one line more would pass the window by one cell
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.cols} << "x" << int{c.lines} << " mode " << int{c.mode});
    std::fill(low.begin(), low.end(), 0xee);
    block.screen_info = {};
    block.screen_info.orig_video_mode = c.mode;
    block.screen_info.orig_video_cols = c.cols;
    block.screen_info.orig_video_lines = c.lines;
    block.screen_info.orig_y = 255;  // off the screen: the last line
    text_screen_setup(&block);
    ASSERT_EQ(boot::console_screen.columns, c.cols);
    EXPECT_EQ(boot::console_screen.lines, c.kept);

    std::string text(c.cols * c.kept, 'w');
    boot::console_write((text + "\n\n").c_str());

    boot::u64 window = c.mode == 7 ? 0xb0000 : 0xb8000, used = c.cols && c.kept ? u32{c.cols} * c.kept * 2 : 0;
    ASSERT_LE(used, 0x8000u);
    size_t touched = 0;
    for (size_t at = 0; at < low.size(); at++)
      if (low[at] != 0xee && (at < window || at >= window + used)) touched++;
    EXPECT_EQ(touched, 0u);
    if (used) {
      EXPECT_EQ(low[window + used - 2], ' ') << "the last line is cleared by the scroll";
      EXPECT_EQ(low[window + used - 1], 0xee) << "attributes stay";
    }
  }
}

}  // namespace
