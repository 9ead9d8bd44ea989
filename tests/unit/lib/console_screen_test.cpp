// The VGA text screen: cells, wrapping, scrolling, the cursor.
#include "console_fixture.h"

namespace {

using namespace console_test;

using screen_test = console_fixture;
using rows_t = std::vector<std::string>;

// From column 3, "abcdefg" fills columns 3 to 9 of row 1 and "hij" goes on in row 2, which leaves
// the cursor at column 3. A dot in the expected rows is a cell that nothing has written.
TEST_F(screen_test, text_lands_at_the_cursor_and_wraps_at_the_last_column) {
  screen_on(3, 1);
  boot::console_write("abcdefghij");
  EXPECT_EQ(rows(), (rows_t{"..........", "...abcdefg", "hij.......", ".........."}));
  EXPECT_EQ(block.screen_info.orig_x, 3);
  EXPECT_EQ(block.screen_info.orig_y, 2);
  EXPECT_TRUE(attributes_and_guard_intact());
}

// Carriage return and tab are drawn as ordinary cells, so "cd\r\te" takes five of them and the
// cursor ends at column 5.
TEST_F(screen_test, newline_ends_the_line_and_no_other_control_byte_is_interpreted) {
  screen_on(0, 0);
  boot::console_write("ab\ncd\r\te");
  EXPECT_EQ(rows(), (rows_t{"ab........", "cd\r\te.....", "..........", ".........."}));
  EXPECT_EQ(block.screen_info.orig_x, 5);
  EXPECT_EQ(block.screen_info.orig_y, 1);
}

// The wrap happens as soon as the last column is filled, without waiting for another character.
// 'z' in the bottom right cell thus scrolls at once: the 'A' row is lost, the 'B' row moves to the
// top and a row of spaces appears below.
TEST_F(screen_test, text_ending_at_the_last_cell_scrolls_once_and_leaves_the_cursor_at_the_last_line_start) {
  screen_on(6, 3);
  // A cell is two bytes, with the character first; the step of 2 leaves the attribute byte alone.
  for (u32 x = 0; x < columns; x++) screen[(0 * columns + x) * 2] = 'A';
  for (u32 x = 0; x < columns; x++) screen[(1 * columns + x) * 2] = 'B';
  boot::console_write("wxyz");
  EXPECT_EQ(rows(), (rows_t{"BBBBBBBBBB", "..........", "......wxyz", "          "}));
  EXPECT_EQ(block.screen_info.orig_x, 0);
  EXPECT_EQ(block.screen_info.orig_y, 3);
  EXPECT_TRUE(attributes_and_guard_intact());
}

TEST_F(screen_test, two_newlines_on_the_last_line_scroll_twice) {
  screen_on(0, 3);
  boot::console_write("end\n\n");
  EXPECT_EQ(rows(), (rows_t{"..........", "end.......", "          ", "          "}));
  EXPECT_EQ(block.screen_info.orig_x, 0);
  EXPECT_EQ(block.screen_info.orig_y, 3);
}

TEST_F(screen_test, the_cursor_position_goes_to_the_crt_controller) {
  screen_on(0, 0);
  boot::console_screen.crt_index_port = 0x3b4;  // monochrome
  boot::console_write("\n\n123456789012");  // row 3, column 2: 3 x 10 + 2 = 32
  auto out = port_access::out;
  // Each half of the position takes a register number on the index port and then the data on the
  // port after it: register 14 for the high byte, 15 for the low. The whole string causes one
  // update, not one per character.
  EXPECT_EQ(boot::host::fake().port_trace, (std::vector<port_access>{
                                               {out, 1, 0x3b4, 14}, {out, 1, 0x3b5, 0},
                                               {out, 1, 0x3b4, 15}, {out, 1, 0x3b5, 32}}));
}

TEST_F(screen_test, a_large_screen_sends_the_cursor_high_byte) {
  // On the 10 x 4 screen no position exceeds 39 and the high byte stays 0, so this needs a larger
  // one.
  boot::console_screen = {80, 25, 0x3d4, text_buffer};
  block.screen_info.orig_x = 79;
  block.screen_info.orig_y = 23;
  boot::console_write("x");  // wraps to row 24, column 0: 1920 = 0x780
  EXPECT_EQ(boot::host::fake().writes_to(0x3d5, 0x3d5),
            (std::vector<port_access>{{port_access::out, 1, 0x3d5, 0x07}, {port_access::out, 1, 0x3d5, 0x80}}));
}

// A loader may leave a cursor that does not fit the screen it describes:
// it is clamped to the last column and line, never written past the buffer.
TEST_F(screen_test, a_cursor_outside_the_screen_is_clamped_onto_it) {
  // The third case clamps to the bottom right cell, and drawing there wraps and scrolls, so the Q
  // ends up one row higher, in row 2.
  struct {
    u8 x, y;
    rows_t rows;
  } cases[] = {
      {200, 1, {"..........", ".........Q", "..........", ".........."}},
      {2, 250, {"..........", "..........", "..........", "..Q......."}},
      {255, 255, {"..........", "..........", ".........Q", "          "}},
  };
  for (const auto &c : cases) {
    screen_on(c.x, c.y);
    boot::console_write("Q");
    EXPECT_EQ(rows(), c.rows) << int(c.x) << "," << int(c.y);
    EXPECT_TRUE(attributes_and_guard_intact());
    // The stored cursor must be back in range too, as the next write starts from it.
    EXPECT_LT(block.screen_info.orig_x, columns);
    EXPECT_LT(block.screen_info.orig_y, lines);
  }
}

// Each dimension is zeroed while the other keeps its size, so either one alone has to stop both
// the drawing and the cursor update.
TEST_F(screen_test, nothing_is_drawn_while_either_dimension_is_0) {
  screen_on(0, 0);
  boot::console_screen.lines = 0;
  boot::console_write("hidden");
  boot::console_screen.lines = lines;
  boot::console_screen.columns = 0;
  boot::console_write("hidden");
  boot::console_screen.columns = columns;
  EXPECT_EQ(rows(), (rows_t{"..........", "..........", "..........", ".........."}));
  EXPECT_TRUE(boot::host::fake().port_trace.empty());
}

TEST_F(screen_test, serial_and_screen_get_the_same_text) {
  auto &u = serial_on();
  screen_on(0, 0);
  boot::console_write("hi\nyo");
  // The carriage return is added for the serial line only; on the screen it would take up a cell.
  EXPECT_EQ(u.sent, "hi\r\nyo");
  EXPECT_EQ(rows(), (rows_t{"hi........", "yo........", "..........", ".........."}));
}

}  // namespace
