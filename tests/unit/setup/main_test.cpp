// The main sequence's arithmetic with the loader: the stack it takes, the
// heap it leaves itself, the old command-line protocol, and the state it
// jumps to protected mode with.
#include "setup_fixture.h"

namespace setup_test {
namespace {

using main_sequence = machine;

TEST_F(main_sequence, the_stack_is_the_loaders_in_our_segment_else_1k_above_the_heap) {
  struct {
    u16 ss;
    u16 sp;
    u8 loadflags;
    u16 heap_end_ptr;
    u16 top;
  } cases[] = {
      {0x1000, 0x9000, CAN_USE_HEAP, 0x8e00, 0x9000},  // SS = DS: the loader's
      {0x1000, 0x7ffe, 0, 0, 0x7ffc},                  // made a multiple of 4
      {0x1000, 0x0002, 0, 0, 0xfffc},                  // 0 is the segment's last word
      {0x1000, 0x0000, 0, 0, 0xfffc},
      {0x2000, 0x1234, 0, 0xfe00, 0x5e00},             // no heap: ours, 0x5a00 + 1 KiB
      {0x2000, 0x1234, CAN_USE_HEAP, 0x8e00, 0x9200},  // the loader's heap end + 1 KiB
      {0x2000, 0x1234, CAN_USE_HEAP, 0xfe00, 0xfffc},  // carries past 0xffff
      {0x2000, 0x1234, CAN_USE_HEAP, 0xfbff, 0xfffc},  // 0xffff, cut to 0xfffc
  };
  for (const auto &c : cases) {
    header().loadflags = c.loadflags;
    header().heap_end_ptr = c.heap_end_ptr;
    EXPECT_EQ(setup_stack_top(c.ss, c.sp), c.top) << std::hex << c.ss << ":" << c.sp;
  }
}

TEST_F(main_sequence, the_heap_ends_at_the_loaders_end_or_1k_below_the_stack) {
  struct {
    u8 loadflags;
    u16 heap_end_ptr;
    u16 sp;
    u32 heap_end;
    bool warned;
  } cases[] = {
      {CAN_USE_HEAP, 0x5c00, 0x7000, 0x5e00, false},
      {CAN_USE_HEAP, 0x5c00, 0x6100, 0x5d00, false},
      // QEMU's loader: 0xfe00 + 0x200 is the segment's end, not 0.
      {CAN_USE_HEAP, 0xfe00, 0xfff0, 0xfbf0, false},
      {CAN_USE_HEAP, 0xfe00, 0xfffc, 0xfbfc, false},
      // A stack below 1 KiB leaves no heap at all (the end lies below its start).
      {CAN_USE_HEAP, 0xfe00, 0x0200, static_cast<u32>(-0x200), false},
      {0, 0xfe00, 0xfff0, SETUP_END, true},
  };
  for (const auto &c : cases) {
    SetUp();
    header().loadflags = c.loadflags;
    header().heap_end_ptr = c.heap_end_ptr;
    bios().stack_pointer = c.sp;
    EXPECT_EQ(run(setup_main), "jumped");
    EXPECT_EQ(setup_heap_end, c.heap_end) << std::hex << c.heap_end_ptr << " " << c.sp;
    EXPECT_EQ(setup_heap_free() > 0, c.heap_end > SETUP_END && c.heap_end < 0x10001);
    EXPECT_EQ(screen().find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                  std::string::npos,
              c.warned);
  }
}

TEST_F(main_sequence, an_old_loader_names_its_command_line_by_a_magic_word) {
  struct {
    u32 cmd_line_ptr;
    u16 magic;
    u16 offset;
    u32 expected;
  } cases[] = {
      {0, 0xa33f, 0x1000, 0x10000 + 0x1000},  // below setup_move_size: in our segment
      {0, 0xa33f, 0x8000, 0x90000 + 0x8000},  // at or above it: in segment 0x9000
      {0, 0xa33e, 0x1000, 0},
      {0x30000, 0xa33f, 0x1000, 0x30000},  // the loader's own pointer is never overridden
  };
  for (const auto &c : cases) {
    SetUp();
    header().cmd_line_ptr = c.cmd_line_ptr;
    std::memcpy(bios().near(0x20), &c.magic, 2);
    std::memcpy(bios().near(0x22), &c.offset, 2);
    EXPECT_EQ(run(setup_main), "jumped");
    EXPECT_EQ(hdr().cmd_line_ptr, c.expected);
  }
}

TEST_F(main_sequence, the_header_is_copied_and_the_block_goes_to_code32_start_in_esi) {
  header().code32_start = 0x123400;
  header().ramdisk_image = 0x7f00000;
  header().vid_mode = VIDEO_CURRENT;
  EXPECT_EQ(run(setup_main), "jumped");
  EXPECT_EQ(std::memcmp(&hdr(), &header(), sizeof(setup_header)), 0);
  auto jump = *bios().jumped;
  EXPECT_EQ(jump.code32_start, 0x123400u);
  EXPECT_EQ(jump.boot_params, 0x10000 + static_cast<u32>(reinterpret_cast<u8 *>(&params()) - bios().near(0)));
  EXPECT_TRUE(jump.interrupts_off);
  // NMI masked, coprocessor reset, both interrupt controllers masked but for the cascade.
  auto writes = host::fake().writes_to(0x21, 0xf1);
  std::vector<std::pair<u16, u32>> seen;
  for (const auto &w : writes)
    if (w.port != 0x80) seen.push_back({w.port, w.value});
  std::vector<std::pair<u16, u32>> expected = {{0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
  EXPECT_EQ(seen, expected);
  // The BIOS is told the kernel runs in long mode (BX = 2), and asked for
  // SpeedStep data on this processor of level 64.
  ASSERT_EQ(bios().count(0x15, 0xec00), 1u);
  for (const auto &c : bios().calls)
    if (c.interrupt == 0x15 && c.in.ax == 0xec00) { EXPECT_EQ(c.in.bx, 2); }
  EXPECT_EQ(bios().count(0x15, 0xe980), 1u);
}

TEST_F(main_sequence, a_loader_hook_replaces_the_interrupt_and_nmi_masking) {
  header().realmode_swtch = 0x12345678;
  EXPECT_EQ(run(setup_main), "jumped");
  EXPECT_EQ(bios().hook_calls, std::vector<u32>{0x12345678});
  EXPECT_FALSE(bios().jumped->interrupts_off);
  EXPECT_TRUE(host::fake().writes_to(0x70, 0x70).empty());
}

// The 32-bit code and data descriptors span 4 GiB from 0; the task register
// gets a valid 32-bit TSS.
TEST_F(main_sequence, the_descriptor_table_of_the_jump) {
  struct descriptor {
    u32 base, limit;
    u8 access, flags;
  };
  auto decode = [](u64 d) {
    u32 limit = (d & 0xffff) | ((d >> 32) & 0xf0000);
    u8 flags = static_cast<u8>((d >> 52) & 0xf);
    if (flags & 0x8) limit = limit << 12 | 0xfff;  // granularity 4 KiB
    return descriptor{static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000)), limit,
                      static_cast<u8>(d >> 40), flags};
  };
  EXPECT_EQ(setup_gdt[0], 0u);
  EXPECT_EQ(setup_gdt[1], 0u);
  descriptor code = decode(setup_gdt[2]), data = decode(setup_gdt[3]), tss = decode(setup_gdt[4]);
  EXPECT_EQ(code.base, 0u);
  EXPECT_EQ(code.limit, 0xffffffffu);
  EXPECT_EQ(code.access, 0x9b);  // present, ring 0, code, execute/read, accessed
  EXPECT_EQ(code.flags, 0xc);    // 4 KiB granularity, 32-bit
  EXPECT_EQ(data.base, 0u);
  EXPECT_EQ(data.limit, 0xffffffffu);
  EXPECT_EQ(data.access, 0x93);  // present, ring 0, data, read/write, accessed
  EXPECT_EQ(data.flags, 0xc);
  EXPECT_EQ(tss.base, 0x1000u);
  EXPECT_EQ(tss.limit, 0x67u);
  EXPECT_EQ(tss.access, 0x89);  // present, 32-bit TSS, available
}

// The serial console is set up first, so the line goes out there too.
TEST_F(main_sequence, debug_or_an_unreachable_line_prints_the_early_console_line) {
  struct {
    const char *line;
    u32 at;
    bool printed;
  } cases[] = {
      {"quiet", CMDLINE_AT, false},
      {"debug", CMDLINE_AT, true},
      {"debug=1", CMDLINE_AT, false},
      {"earlyprintk=ttyS1 debug", CMDLINE_AT, true},
      {"quiet", 0x200000, true},  // beyond real mode's reach
      {"quiet", 0x100000, true},  // the first byte beyond it
      {"quiet", 0x0fff00, false},
      {"", 0, true},             // no command line: a boolean counts as present
  };
  const std::string line = "early console in setup code\r\n";
  for (const auto &c : cases) {
    SetUp();
    // Written where real mode reaches it; a line beyond is never read.
    std::memcpy(&bios().memory[c.at && c.at < REAL_MODE_LIMIT ? c.at : CMDLINE_AT], c.line, std::strlen(c.line) + 1);
    header().cmd_line_ptr = c.at;
    std::string serial;
    host::fake().port_out = [&](u16 port, u32 value, u8) {
      if (port == 0x2f8) serial += static_cast<char>(value);
    };
    host::fake().port_in = [](u16, u8) -> u32 { return 0x60; };  // transmitter empty
    EXPECT_EQ(run(setup_main), "jumped");
    EXPECT_EQ(screen().find(line) != std::string::npos, c.printed) << c.line << " at " << std::hex << c.at;
    bool serial_console = std::strstr(c.line, "earlyprintk") != nullptr;
    EXPECT_EQ(serial.find(line) != std::string::npos, c.printed && serial_console) << c.line;
  }
}

}  // namespace
}  // namespace setup_test
