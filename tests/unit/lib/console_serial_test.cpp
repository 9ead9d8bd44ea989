// The serial console: UART programming, the option table, output framing.
#include "console_fixture.h"

namespace {

using namespace console_test;

using serial = console_fixture;

TEST_F(serial, uart_setup_writes_line_settings_then_the_divisor_under_the_latch) {
  uarts[0x2f8].lcr = 0x1b;  // whatever the firmware left
  boot::uart_setup(0x2f8, 9600);
  auto in = port_access::in, out = port_access::out;
  std::vector<port_access> expected = {
      {out, 1, 0x2fb, 0x03}, {out, 1, 0x2f9, 0x00}, {out, 1, 0x2fa, 0x00}, {out, 1, 0x2fc, 0x03},
      {in, 1, 0x2fb, 0x03},  {out, 1, 0x2fb, 0x83}, {out, 1, 0x2f8, 12},   {out, 1, 0x2f9, 0x00},
      {out, 1, 0x2fb, 0x03},
  };
  EXPECT_EQ(boot::host::fake().port_trace, expected);
  EXPECT_EQ(boot::serial_console_port, 0x2f8u);
}

// A rate the divisor latch cannot hold (0 or below, above 115200) runs the
// port at 115200 (divisor 1); the divisor is never 0.
TEST_F(serial, every_rate_gives_a_divisor_that_is_not_0) {
  struct {
    int baud;
    u32 divisor;
  } cases[] = {{115200, 1}, {57600, 2}, {38400, 3}, {9600, 12}, {50, 2304}, {115201, 1},
               {230400, 1}, {921600, 1}, {0, 1}, {-9600, 1}};
  for (const auto &c : cases) {
    uarts[0x3f8] = {};
    boot::uart_setup(0x3f8, c.baud);
    EXPECT_EQ(uarts[0x3f8].divisor(), c.divisor) << "baud " << c.baud;
    EXPECT_EQ(uarts[0x3f8].lcr, 0x03) << "latch closed again";
  }
}

struct option_case {
  const char *cmdline;
  u32 port;          // 0: serial console stays off
  u32 divisor;       // expected divisor on that port
  u32 old_divisor;   // what the UART holds before (for "keep the rate")
};

TEST_F(serial, earlyprintk_and_console_options_choose_port_and_rate) {
  const option_case cases[] = {
      {"earlyprintk=serial", 0x3f8, 12, 0},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1, 0},
      {"earlyprintk=ttyS0", 0x3f8, 12, 0},
      {"earlyprintk=ttyS1,57600", 0x2f8, 2, 0},
      {"earlyprintk=,ttyS1", 0x2f8, 12, 0},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2, 0},
      {"earlyprintk=serial,0x3e8", 0x3e8, 12, 0},
      {"earlyprintk=serial,0x,38400", 0x3f8, 12, 0},  // no port number: COM1, and the rate is not reached
      {"earlyprintk=ttyS", 0x3f8, 12, 0},             // nothing past the value is read
      {"earlyprintk=serial,ttyS1,0", 0x2f8, 12, 0},
      {"quiet earlyprintk=serial,ttyS0,38400 root=/dev/sda", 0x3f8, 3, 0},
      {"earlyprintk=serial console=uart,io,0x2f8,38400", 0x3f8, 12, 0},
      {"earlyprintk=vga", 0, 0, 0},
      {"earlyprintk", 0, 0, 0},
      {"earlyprintk=", 0, 0, 0},
      {"earlyprintk=vga console=uart,io,0x2f8,38400", 0x2f8, 3, 0},
      {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1, 0},
      {"console=uart,io,0x2f8", 0x2f8, 1, 1},    // keeps the UART's rate
      {"console=uart,io,0x2f8", 0x2f8, 6, 6},
      {"console=uart8250,io,760", 0x2f8, 12, 12},  // decimal port
      {"console=uart,io,0x2f8", 0x2f8, 1, 0},    // divisor 0 names no rate: 115200
      {"console=uart,io,0x3f8,0", 0x3f8, 1, 0},
      {"console=uart,io,0x3f8,230400", 0x3f8, 1, 0},
      {"console=uart8250,mmio,0xfe000000", 0, 0, 0},
      {"console=uart,io,0", 0, 0, 0},
      {"console=ttyS0,115200", 0, 0, 0},
      {"root=/dev/sda", 0, 0, 0},
  };
  for (const auto &c : cases) {
    SetUp();
    uarts[0x2f8].dll = static_cast<u8>(c.old_divisor);
    uarts[0x2f8].dlm = static_cast<u8>(c.old_divisor >> 8);
    set_cmdline(c.cmdline);
    boot::serial_console_setup();
    EXPECT_EQ(boot::serial_console_port, c.port) << c.cmdline;
    if (c.port) {
      const auto &u = uarts[static_cast<u16>(c.port)];
      EXPECT_EQ(u.divisor(), c.divisor) << c.cmdline;
      EXPECT_EQ(u.lcr, 0x03) << c.cmdline;
      EXPECT_EQ(u.mcr, 0x03) << c.cmdline;
    } else {
      EXPECT_TRUE(boot::host::fake().writes_to(0, 0xffff).empty()) << c.cmdline;
    }
  }
}

// Without a rate the UART's own divisor is read under the latch, low byte
// first, and the line settings the firmware left are put back before the
// port is programmed at that rate.
TEST_F(serial, console_without_a_rate_reads_the_divisor_back_then_programs_it) {
  uarts[0x2f8].lcr = 0x1b;
  uarts[0x2f8].dll = 6;
  set_cmdline("console=uart,io,0x2f8");
  boot::serial_console_setup();
  auto in = port_access::in, out = port_access::out;
  std::vector<port_access> expected = {
      {in, 1, 0x2fb, 0x1b},  {out, 1, 0x2fb, 0x9b}, {in, 1, 0x2f8, 6},     {in, 1, 0x2f9, 0},
      {out, 1, 0x2fb, 0x1b}, {out, 1, 0x2fb, 0x03}, {out, 1, 0x2f9, 0x00}, {out, 1, 0x2fa, 0x00},
      {out, 1, 0x2fc, 0x03}, {in, 1, 0x2fb, 0x03},  {out, 1, 0x2fb, 0x83}, {out, 1, 0x2f8, 6},
      {out, 1, 0x2f9, 0x00}, {out, 1, 0x2fb, 0x03},
  };
  EXPECT_EQ(boot::host::fake().port_trace, expected);
  EXPECT_EQ(boot::serial_console_port, 0x2f8u);
}

TEST_F(serial, no_command_line_leaves_the_serial_console_off) {
  boot::serial_console_setup();
  EXPECT_EQ(boot::serial_console_port, 0u);
  EXPECT_TRUE(boot::host::fake().port_trace.empty());
}

TEST_F(serial, newline_goes_out_as_carriage_return_and_newline) {
  auto &u = serial_on();
  boot::console_write("a\nb\n\n");
  EXPECT_EQ(u.sent, "a\r\nb\r\n\r\n");
}

TEST_F(serial, a_uart_that_never_gets_ready_costs_65535_polls_then_a_blind_write) {
  auto &u = serial_on();
  u.lsr = 0;
  boot::serial_write_char('z');
  const auto &trace = boot::host::fake().port_trace;
  ASSERT_EQ(trace.size(), 65536u);
  for (size_t i = 0; i + 1 < trace.size(); i++) ASSERT_EQ(trace[i], (port_access{port_access::in, 1, 0x3fd, 0}));
  EXPECT_EQ(trace.back(), (port_access{port_access::out, 1, 0x3f8, 'z'}));
  EXPECT_EQ(u.sent, "z");
}

TEST_F(serial, the_character_goes_out_as_soon_as_the_transmitter_is_empty) {
  serial_on();
  int polls = 0;
  auto model = boot::host::fake().port_in;
  boot::host::fake().port_in = [&](u16 port, u8 width) -> u32 {
    if (port == 0x3fd) return ++polls < 3 ? 0x00 : 0x20;
    return model(port, width);
  };
  boot::serial_write_char('k');
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(boot::host::fake().writes_to(0x3f8, 0x3f8), (std::vector<port_access>{{port_access::out, 1, 0x3f8, 'k'}}));
}

}  // namespace
