// Warnings, fatal stops, numbers, and the port-I/O table under them.
#include "console_fixture.h"
#include "fatal_stop.h"

namespace {

using namespace console_test;

using report = console_fixture;

// Runs stop and returns the message it halted with. If it returns normally, the failure is
// recorded and an empty string comes back, so the calling test carries on.
std::string fatal_message(const std::function<void()> &stop) {
  std::optional<std::string> message = boot::test::fatal_stop_message(stop);
  if (!message) ADD_FAILURE() << "no fatal stop";
  return message.value_or("");
}

// The reported message is the bare text; the blank lines and the halt suffix go to the console
// only. Each newline reaches the serial line as CR LF.
TEST_F(report, boot_fatal_frames_the_message_and_stops) {
  auto &u = serial_on();
  EXPECT_EQ(fatal_message([] { boot::boot_fatal("x"); }), "x");
  EXPECT_EQ(u.sent, "\r\n\r\nx\r\n\r\n -- System halted");
}

TEST_F(report, boot_fatal_shows_on_the_screen_too) {
  screen_on(0, 0);
  EXPECT_EQ(fatal_message([] { boot::boot_fatal("x"); }), "x");
  // "\n\nx\n\n -- System halted" from row 0 of a 10 x 4 screen: the
  // framing and the wrapped suffix scroll twice.
  EXPECT_EQ(rows(), (std::vector<std::string>{"x.........", "..........", " -- System", " halted   "}));
}

TEST_F(report, boot_warn_frames_the_message_and_returns) {
  auto &u = serial_on();
  boot::boot_warn("careful");
  // Text written afterwards shows that the warning returned and left the output at the start of a
  // fresh line.
  boot::console_write("on");
  EXPECT_EQ(u.sent, "\r\n\r\ncareful\r\n\r\non");
}

TEST_F(report, with_neither_console_set_stops_and_warnings_print_nothing) {
  boot::boot_warn("unseen");
  EXPECT_EQ(fatal_message([] { boot::boot_fatal("unseen"); }), "unseen");
  // Not one port may be touched without a console, yet the message still reaches the stop.
  EXPECT_TRUE(boot::host::fake().port_trace.empty());
}

TEST_F(report, boot_fatal_fmt_formats_and_drops_one_trailing_newline) {
  auto &u = serial_on();
  EXPECT_EQ(fatal_message([] { boot::boot_fatal_fmt("bad %s at %#x\n", "page", 0x1000); }), "bad page at 0x1000");
  EXPECT_EQ(u.sent, "\r\n\r\nbad page at 0x1000\r\n\r\n -- System halted");
  // Just one newline goes, so the second of two stays in the message. The empty text that follows
  // has no last character to examine.
  EXPECT_EQ(fatal_message([] { boot::boot_fatal_fmt("two\n\n"); }), "two\n");
  EXPECT_EQ(fatal_message([] { boot::boot_fatal_fmt("%s", ""); }), "");
}

// The cut comes before the newline is dropped: the text is 2001 characters long, its newline lies
// beyond the 1023 kept, and no 'y' may be lost in its place.
TEST_F(report, boot_fatal_fmt_keeps_1023_characters_of_a_long_text) {
  std::string long_text(2000, 'y');
  std::string message = fatal_message([&] { boot::boot_fatal_fmt("%s\n", long_text.c_str()); });
  EXPECT_EQ(message, std::string(1023, 'y'));
}

// Padding sets a minimum and never shortens a number. Zero still prints one digit when min_digits
// is 0 or negative, and the largest value in base 2 needs all 64 digits.
TEST_F(report, numbers_in_base_10_and_16_padded_to_min_digits) {
  struct {
    boot::u64 value;
    u32 base;
    int min_digits;
    std::string text;
  } cases[] = {
      {0, 10, 1, "0"},
      {0, 10, 0, "0"},
      {0, 10, -5, "0"},
      {0xff, 16, 4, "00ff"},
      {0xff, 16, 1, "ff"},
      {1234567890, 10, 1, "1234567890"},
      {42, 10, 6, "000042"},
      {~0ull, 10, 1, "18446744073709551615"},
      {~0ull, 16, 1, "ffffffffffffffff"},
      {~0ull, 2, 1, std::string(64, '1')},
      // The buffer holds 79 digits: more cannot be asked for.
      {5, 10, 1000, std::string(78, '0') + "5"},
  };
  for (const auto &c : cases) {
    auto &u = serial_on();
    // Text from the previous case has to go, since the comparison covers everything sent.
    u.sent.clear();
    boot::console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(u.sent, c.text) << c.value << " base " << c.base << " min " << c.min_digits;
  }
  auto &u = serial_on();
  u.sent.clear();
  boot::console_write_hex64(0xabc);
  EXPECT_EQ(u.sent, "0000000000000abc");
}

// Empty slots are the native operations, so code that runs before the main
// routine fills the table (or on a road that never fills it) reaches the
// ports; a slot that is set is called instead.
TEST_F(report, port_io_table_slots_run_the_native_operation_until_replaced) {
  EXPECT_EQ(boot::port_io_table.read_byte.get(), &boot::native_io_in8);
  EXPECT_EQ(boot::port_io_table.write_byte.get(), &boot::native_io_out8);
  EXPECT_EQ(boot::port_io_table.write_word.get(), &boot::native_io_out16);
  boot::host::fake().port_in = [](u16, boot::u8) -> u32 { return 0x5a; };
  EXPECT_EQ(boot::port_io_table.read_byte(0x61), 0x5a);
  // The slots take the value first and the port second, while a trace entry lists direction, width
  // in bytes, port and value. This write therefore shows up as {out, 1, 0x80, 0x12}.
  boot::port_io_table.write_byte(0x12, 0x80);
  boot::port_io_table.write_word(0x3456, 0x70);
  auto in = port_access::in, out = port_access::out;
  EXPECT_EQ(boot::host::fake().port_trace,
            (std::vector<port_access>{{in, 1, 0x61, 0x5a}, {out, 1, 0x80, 0x12}, {out, 2, 0x70, 0x3456}}));

  // The replacement is a lambda without captures, so the list it fills has to be static. A static
  // outlives one run of the test, hence the clear.
  static std::vector<std::pair<boot::u16, boot::u8>> hypercalls;
  hypercalls.clear();
  boot::port_io_table.write_byte = [](boot::u8 value, boot::u16 port) { hypercalls.push_back({port, value}); };
  boot::host::fake().port_trace.clear();
  auto &u = serial_on();
  u.sent.clear();
  boot::console_write("t");
  // The byte must arrive at the replacement alone: the console looks the slot up when it writes,
  // and the simulated serial port sees nothing.
  EXPECT_EQ(hypercalls, (std::vector<std::pair<boot::u16, boot::u8>>{{0x3f8, 't'}}));
  EXPECT_EQ(u.sent, "");

  // The table is global, so the replacement stays in force until this puts the native operation
  // back.
  boot::port_io_use_native();
  EXPECT_EQ(boot::port_io_table.write_byte.get(), &boot::native_io_out8);
}

}  // namespace
