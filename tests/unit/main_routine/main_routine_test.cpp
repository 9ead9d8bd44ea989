// The main routine's own decisions: the memory-encryption request and the
// checks on where the kernel is to go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block_cmdline.h"
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/decompressor_main.h"
#include "lib/console.h"

using namespace boot;

namespace {

// The routines under test read and write globals, so SetUp resets them and points
// active_boot_params at this fixture's own block. The block holds only the address of the command
// line, so the text is kept beside it for as long as the test runs.
struct MainRoutine : ::testing::Test {
  boot_params block{};
  char cmdline[128] = "";
  void SetUp() override {
    host::reset_fake_processor();
    // Port and screen would otherwise carry over from an earlier test, such as the geometry
    // text_screen_setup() leaves behind.
    serial_console_port = 0;
    console_screen = {};
    active_boot_params = &block;
  }
  // Null stores address 0, a different case from an empty string, which has a real address. The
  // copy is unbounded: text must stay below 128 characters.
  void set_command_line(const char *text) {
    if (!text) {
      test::set_cmdline_address(block, 0);
      return;
    }
    std::strcpy(cmdline, text);
    test::set_cmdline_address(block, reinterpret_cast<u64>(cmdline));
  }
};

// Only the first =on and the first =off count, and the one further along decides. In "on off on"
// they stand at offsets 0 and 15, so off wins although the last word is on. In "off on" they stand
// at 0 and 16, so on wins. With neither present nothing is requested, and the name must begin a
// word.
TEST_F(MainRoutine, TheLaterFirstMemEncryptWordWins) {
  struct encrypt_case {
    const char *cmdline;  // null: no command line
    bool requested;
  };
  for (auto c : {encrypt_case{"mem_encrypt=on", true}, encrypt_case{"quiet mem_encrypt=on splash", true},
                 encrypt_case{"mem_encrypt=off", false}, encrypt_case{"mem_encrypt=off mem_encrypt=on", true},
                 encrypt_case{"mem_encrypt=on mem_encrypt=off", false},
                 encrypt_case{"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
                 encrypt_case{"xmem_encrypt=on", false}, encrypt_case{"", false}, encrypt_case{nullptr, false}}) {
    set_command_line(c.cmdline);
    EXPECT_EQ(mem_encrypt_requested(), c.requested) << (c.cmdline ? c.cmdline : "(no command line)");
  }
}

// The fifth row breaks three rules at once and must report the physical alignment, which fixes
// that check as the first. The heap limit is exclusive: 2^46 stops, one less passes. For the
// virtual offset, 0x1100000 lies 1 MiB off a 2 MiB boundary and stops.
TEST_F(MainRoutine, DestinationChecksInOrder) {
  // Added to the virtual offset this gives the end: 0x3c600000 + 0x3a00000 is 0x40000000, exactly
  // 1 GiB, while 0x3c800000 ends 2 MiB beyond and stops.
  constexpr u64 needed = 0x3a00000;
  struct destination_case {
    u64 output, virtual_offset, heap;
    const char *stop;  // null: passes
  };
  for (auto c : {
           destination_case{0x1000000, 0x1000000, 0x3c98000, nullptr},
           destination_case{0x1000000, 0x3c600000, 0x3c98000, nullptr},  // ends exactly at 1 GiB
           destination_case{0x10000000000000, 0x1000000, 0x3c98000, nullptr},  // output may lie above 2^46
           destination_case{0x1001000, 0x1000000, 0x3c98000, "Destination physical address inappropriately aligned"},
           destination_case{0x1001000, 0x1001000, 1ull << 47, "Destination physical address inappropriately aligned"},
           destination_case{0x1000000, 0x1100000, 0x3c98000, "Destination virtual address inappropriately aligned"},
           destination_case{0x1000000, 0x1000000, 1ull << 46, "Destination address too large"},
           destination_case{0x1000000, 0x1000000, (1ull << 46) - 1, nullptr},
           destination_case{0x1000000, 0x3c800000, 0x3c98000,
                            "Destination virtual address is beyond the kernel mapping area"},
       }) {
    SCOPED_TRACE(std::to_string(c.output) + " " + std::to_string(c.virtual_offset));
    if (!c.stop) {
      EXPECT_NO_THROW(destination_check(c.output, c.virtual_offset, c.heap, needed));
      continue;
    }
    try {
      destination_check(c.output, c.virtual_offset, c.heap, needed);
      // Reached only when the check returns. The failure is recorded without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "no stop";
    } catch (const host::fatal_stop &stop) {
      // Comparing the message proves which check stopped, not merely that one did.
      EXPECT_EQ(stop.message, c.stop);
    }
  }
}

// Mode 7 selects port 0x3b4 and the buffer at 0xb0000; modes 0 and 3 get 0x3d4 and 0xb8000. These
// screens are small (80 x 25 cells of two bytes are 4000 bytes), so columns and lines come through
// uncut, zeros included.
TEST_F(MainRoutine, TextScreenFollowsTheVideoMode) {
  struct screen_case {
    u8 mode, cols, lines;
    u32 crt_index_port;
    u64 buffer;
  };
  for (auto c : {screen_case{7, 80, 25, 0x3b4, 0xb0000}, screen_case{3, 80, 25, 0x3d4, 0xb8000},
                 screen_case{0, 40, 25, 0x3d4, 0xb8000}, screen_case{3, 0, 0, 0x3d4, 0xb8000}}) {
    // One block serves all rows, so every field is set again each time.
    block.screen_info.orig_video_mode = c.mode;
    block.screen_info.orig_video_cols = c.cols;
    block.screen_info.orig_video_lines = c.lines;
    text_screen_setup(&block);
    EXPECT_EQ(console_screen.crt_index_port, c.crt_index_port) << int(c.mode);
    EXPECT_EQ(console_screen.buffer, c.buffer) << int(c.mode);
    EXPECT_EQ(console_screen.columns, c.cols) << int(c.mode);
    EXPECT_EQ(console_screen.lines, c.lines) << int(c.mode);
  }
}

}  // namespace
