// Output, the formatter and the command-line lookups of the setup program.
#include "setup_fixture.h"

namespace setup_test {
namespace {

using console = machine;

std::string format(const char *f, ...) {
  char buffer[64];
  va_list args;
  va_start(args, f);
  int n = setup_vsprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
  return buffer;
}

TEST_F(console, the_formatter) {
  EXPECT_EQ(format("%5d|", 42), "   42|");
  EXPECT_EQ(format("%-5d|", 42), "42   |");
  EXPECT_EQ(format("%05d", -42), "-0042");
  EXPECT_EQ(format("%#x", 255), "0xff");
  EXPECT_EQ(format("%#X", 255), "0XFF");
  EXPECT_EQ(format("%#o", 8), "010");
  EXPECT_EQ(format("%#6o|%#6x|", 8, 255), "   010|  0xff|");  // the prefix takes its place in the width
  EXPECT_EQ(format("%-05d|", 42), "42   |");                 // '-' wins over '0'
  EXPECT_EQ(format("%p", reinterpret_cast<void *>(0x1234)), "00001234");
  EXPECT_EQ(format("%.2s", "abc"), "ab");
  EXPECT_EQ(format("%q"), "%q");
  EXPECT_EQ(format("ab%"), "ab%");
  EXPECT_EQ(format("%%"), "%");
  EXPECT_EQ(format("%+d % d %d", 5, 5, 0), "+5  5 0");
  EXPECT_EQ(format("%u %x", 0xffffffffu, 0xdeadbeefu), "4294967295 deadbeef");
  EXPECT_EQ(format("%d", -2147483647 - 1), "-2147483648");
  EXPECT_EQ(format("%hd %hx", 0x18000, 0x12345), "-32768 2345");
  EXPECT_EQ(format("%hx %hu %ho", 0x8000, 0x18000, 0x8000), "8000 32768 100000");  // unsigned: no sign to extend
  EXPECT_EQ(format("%*d|%-*d|", 4, 7, -4, 7), "   7|7   |");
  EXPECT_EQ(format("%.*d", -3, 7), "7");
  EXPECT_EQ(format("%.5d", 42), "00042");
  EXPECT_EQ(format("%3c|%-3c|", 'x', 'y'), "  x|y  |");
  EXPECT_EQ(format("%6s|%-6s|", "ab", "cd"), "    ab|cd    |");
  EXPECT_EQ(format("%03X %4dx%-7s %-6s", 0xf01, 80, "50", "VGA"), "F01   80x50      VGA   ");
  int n = 0;
  EXPECT_EQ(format("abc%n", &n), "abc");
  EXPECT_EQ(n, 3);
}

// The buffer bounds every conversion; setup_printf's own buffer fits on the
// 1 KiB of stack a loader may leave, and longer output is cut.
TEST_F(console, output_is_cut_to_the_buffer) {
  char small[8];
  EXPECT_EQ(setup_sprintf(small, sizeof small, "%s", "0123456789"), 7);
  EXPECT_STREQ(small, "0123456");
  EXPECT_EQ(setup_sprintf(small, sizeof small, "%010d", 5), 7);
  EXPECT_STREQ(small, "0000000");
  std::string long_text(400, 'x');
  int printed = setup_printf("%s", long_text.c_str());
  EXPECT_LT(printed, 400);
  EXPECT_GE(printed, 100);
  EXPECT_EQ(screen(), std::string(static_cast<size_t>(printed), 'x'));
}

TEST_F(console, a_newline_goes_out_as_cr_lf_on_the_screen_and_the_serial_port) {
  std::string serial;
  host::fake().port_out = [&](u16 port, u32 value, u8) {
    if (port == 0x2f8) serial += static_cast<char>(value);
  };
  host::fake().port_in = [](u16, u8) -> u32 { return 0x60; };  // transmitter empty
  setup_serial_port = 0x2f8;
  setup_puts("a\nb");
  EXPECT_EQ(screen(), "a\r\nb");
  EXPECT_EQ(serial, "a\r\nb");
}

TEST_F(console, option_lookups_read_the_line_in_place) {
  struct {
    const char *line, *name;
    int present;
  } words[] = {
      {"quiet debug=1", "debug", 0}, {"quiet debug=1", "quiet", 1}, {"a debug", "debug", 3},
      {"qu quiet", "quiet", 4},      {"quiet\tdebug", "debug", 7},  {"", "quiet", 0},
  };
  for (const auto &c : words) {
    cmdline(c.line);
    EXPECT_EQ(setup_option_present(CMDLINE_AT, c.name), c.present) << c.line;
  }
  EXPECT_EQ(setup_option_present(0, "quiet"), -1);

  struct {
    const char *line;
    int size;
    int length;
    const char *value;
  } values[] = {
      {"edd=on edd=off", 8, 3, "off"},
      {"edd=", 8, 0, ""},
      {"edd", 8, -1, ""},
      {"edd=skipmbr1234", 8, 11, "skipmbr"},  // cut to size - 1, full length
      {"xedd=on", 8, -1, ""},
  };
  for (const auto &c : values) {
    cmdline(c.line);
    char buffer[16];
    EXPECT_EQ(setup_option_value(CMDLINE_AT, "edd", buffer, c.size), c.length) << c.line;
    EXPECT_STREQ(buffer, c.value) << c.line;
  }
}

// A line that starts 15 bytes into a paragraph and runs to the segment's
// end: the lookup stops there instead of wrapping to the segment's start.
TEST_F(console, the_lookup_stops_at_the_end_of_the_lines_segment) {
  u32 at = 0x3000f;
  std::memset(&bios().memory[at], 'a', 0x10000 - 0xf);
  std::memcpy(&bios().memory[0x30000], " quiet", 7);  // where a wrapped read would land
  std::memcpy(&bios().memory[at + 0x10000 - 0xf], " quiet", 7);
  EXPECT_EQ(setup_option_present(at, "quiet"), 0);
}

TEST_F(console, the_serial_console_from_the_command_line) {
  struct {
    const char *line;
    u32 at;
    u16 port;
    u32 divisor;  // 0: not programmed
  } cases[] = {
      {"earlyprintk=serial,0x2f8,38400", CMDLINE_AT, 0x2f8, 3},
      {"earlyprintk=serial,0x0,115200", CMDLINE_AT, 0x3f8, 12},  // the rate is read where 0x0 stands
      {"earlyprintk=serial,ttyS2", CMDLINE_AT, 0x3f8, 12},
      {"earlyprintk=ttyS1,38400", CMDLINE_AT, 0x2f8, 3},
      {"console=uart8250,io,0x2f8,57600", CMDLINE_AT, 0x2f8, 2},
      // A rate that is 0 once narrowed to the rate's width is no rate.
      {"earlyprintk=serial,ttyS0,4294967296", CMDLINE_AT, 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x200000, 0, 0},  // beyond real mode's reach
      {"earlyprintk=serial,ttyS1,115200", 0x100000, 0, 0},
      {"earlyprintk=serial,ttyS1,115200", 0x0fff00, 0x2f8, 1},
  };
  for (const auto &c : cases) {
    SetUp();
    // A line beyond real mode's reach is written where a segment cut to 16
    // bits would read it, and must not be read there.
    std::memcpy(&bios().memory[c.at & 0xfffff], c.line, std::strlen(c.line) + 1);
    hdr().cmd_line_ptr = c.at;
    u8 lcr = 0, dll = 0, dlm = 0;
    host::fake().port_out = [&](u16 port, u32 value, u8) {
      if ((port & 7) == 3) lcr = static_cast<u8>(value);
      if ((port & 7) == 0 && (lcr & 0x80)) dll = static_cast<u8>(value);
      if ((port & 7) == 1 && (lcr & 0x80)) dlm = static_cast<u8>(value);
    };
    host::fake().port_in = [&](u16 port, u8) -> u32 { return (port & 7) == 3 ? lcr : 0x60; };
    setup_serial_console();
    EXPECT_EQ(setup_serial_port, c.port) << c.line;
    EXPECT_EQ(u32{dll} | u32{dlm} << 8, c.divisor) << c.line;
  }
}

// A console port of 0, or none that parses, touches no port at all.
// Without a rate the port keeps the one its divisor names; a divisor read
// back as 0 names none, and the port runs at 115200.
TEST_F(console, a_console_without_a_port_touches_none_and_without_a_rate_keeps_its_own) {
  for (const char *line : {"console=uart,io,0", "console=uart8250,io,zz", "console=uart,io,0x10000,9600"}) {
    SetUp();
    cmdline(line);
    setup_serial_console();
    EXPECT_EQ(setup_serial_port, 0) << line;
    EXPECT_TRUE(host::fake().port_trace.empty()) << line;
  }
  struct {
    u8 divisor_read, divisor_set;
  } rates[] = {{6, 6}, {0, 1}};
  for (const auto &c : rates) {
    SetUp();
    cmdline("console=uart,io,0x3f8");
    u8 lcr = 0, dll = c.divisor_read;
    host::fake().port_out = [&](u16 port, u32 value, u8) {
      if (port == 0x3fb) lcr = static_cast<u8>(value);
      if (port == 0x3f8 && (lcr & 0x80)) dll = static_cast<u8>(value);
    };
    host::fake().port_in = [&](u16 port, u8) -> u32 {
      if (port == 0x3fb) return lcr;
      return port == 0x3f8 && (lcr & 0x80) ? dll : 0;
    };
    setup_serial_console();
    EXPECT_EQ(setup_serial_port, 0x3f8);
    EXPECT_EQ(dll, c.divisor_set) << int{c.divisor_read};
  }
}

}  // namespace
}  // namespace setup_test
