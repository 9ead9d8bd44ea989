// The screen description: the `video=efifb:` words, the choice of output
// and mode, what screen_info and edid_info say, the mode list and its key
// wait, against the simulated firmware's graphics outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/graphics.h"
#include "firmware/edid.h"
#include "firmware/graphics_output.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::fake_mode;

constexpr u32 RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr u32 BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr u32 MASK = PixelBitMask;
constexpr u32 BLT = PixelBltOnly;

fake_mode mode(u32 w, u32 h, u32 format = BGR, efi_pixel_bitmask masks = {}) { return {w, h, format, masks}; }
constexpr efi_pixel_bitmask rgb565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask rgb888 = {0xff0000, 0x00ff00, 0x0000ff, 0};  // 24 bits of mask

std::string err(const char *text) { return std::string("EFI stub: ERROR: ") + text + "\r\n"; }

class Graphics : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    stub_log_level = 4;  // as with quiet: the errors still print
    graphics_request = {};
  }
  void TearDown() override {
    graphics_request = {};
    FirmwareTest::TearDown();
  }

  // select_graphics_output with the request the words make.
  efi_status select(const char *words = "") {
    graphics_request = {};
    parse_efifb_options(words);
    screen = {};
    std::memset(edid, 0x5a, sizeof edid);
    return select_graphics_output(&screen, edid);
  }

  screen_info screen{};
  u8 edid[128];
};

TEST(EfifbOptions, WordTable) {
  struct {
    const char *words;
    efifb_request want;
  } cases[] = {
      {"", {0, 0, 0, 0, 0}},
      {"mode=7", {1, 7, 0, 0, 0}},
      {"mode=0x10", {1, 16, 0, 0, 0}},
      {"mode=010", {1, 8, 0, 0, 0}},
      {"mode=5x", {0, 0, 0, 0, 0}},
      {"mode=", {0, 0, 0, 0, 0}},  // no number: nothing asked
      {"mode=,auto", {3, 0, 0, 0, 0}},
      {"mode=0x100000003", {1, 3, 0, 0, 0}},  // the low 32 bits
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"800x600-rgb", {2, 800, 600, 0, 0}},
      {"800x600-bgr", {2, 800, 600, 1, 0}},
      {"800x600-24", {2, 800, 600, -1, 24}},
      {"800x600-280", {2, 800, 600, -1, 24}},  // the low 8 bits
      {"800x600-rgbx", {0, 0, 0, 0, 0}},
      {"800x600-", {0, 0, 0, 0, 0}},
      {"800x", {0, 0, 0, 0, 0}},
      {"800x600x", {0, 0, 0, 0, 0}},
      {"x600", {0, 0, 0, 0, 0}},                  // no width
      {"800x010", {2, 800, 10, -1, 0}},           // decimal, a leading 0 too
      {"0800x600-010", {2, 800, 600, -1, 10}},
      {"auto", {3, 0, 0, 0, 0}},
      {"list", {4, 0, 0, 0, 0}},
      {"autox,listy", {0, 0, 0, 0, 0}},
      {"auto list", {0, 0, 0, 0, 0}},  // only a comma ends a word
      {"1024x768,auto", {3, 1024, 768, -1, 0}},
      {"auto,1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"list,junk,mode=3", {1, 3, 0, 0, 0}},
      {"mode=3,800x600-oops", {1, 3, 0, 0, 0}},
      {"mode=3,", {1, 3, 0, 0, 0}},
      {",,auto,", {3, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    graphics_request = {};
    parse_efifb_options(c.words);
    const efifb_request &r = graphics_request;
    EXPECT_EQ(r.kind, c.want.kind) << c.words;
    EXPECT_EQ(r.mode, c.want.mode) << c.words;
    EXPECT_EQ(r.height, c.want.height) << c.words;
    EXPECT_EQ(r.format, c.want.format) << c.words;
    EXPECT_EQ(r.depth, c.want.depth) << c.words;
  }
  graphics_request = {};
}

TEST(EfifbOptions, ReachedFromTheCommandLine) {
  reset_stub_globals();
  host::fake_firmware fw;
  stub_system_table = fw.system_table();
  graphics_request = {};
  EXPECT_EQ(parse_stub_options("video=vesafb:auto video=efifb:800x600-bgr quiet"), EFI_SUCCESS);
  EXPECT_EQ(graphics_request.kind, efifb_request::by_resolution);
  EXPECT_EQ(graphics_request.format, 1);
  graphics_request = {};
  reset_stub_globals();
}

TEST_F(Graphics, PixelFormatsDescribed) {
  struct {
    fake_mode m;
    u8 sizes_positions[8];
    u16 depth, linelength;
  } cases[] = {
      {{1024, 768, RGB, {}, 1024}, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 4096},
      {{1024, 768, BGR, {}, 1280}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 5120},
      {{800, 600, MASK, rgb565, 832}, {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1664},
      {{800, 600, MASK, {0xff0000, 0xff00, 0xff, 0xff000000}, 800}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200},
      {{640, 480, MASK, rgb888, 641}, {8, 16, 8, 8, 8, 0, 0, 0}, 24, 1923},  // 24 x 641 / 8, remainder dropped
      {{640, 480, MASK, {0x7c00, 0x03e0, 0x001f, 0x8000}, 640}, {5, 10, 5, 5, 5, 0, 1, 15}, 16, 1280},
      {{640, 480, MASK, {0x7c00, 0x03e0, 0x001f, 0}, 640}, {5, 10, 5, 5, 5, 0, 0, 0}, 15, 1200},  // 15 x 640 / 8
  };
  for (const auto &c : cases) {
    fresh_firmware();
    host::add_graphics_output(*fw, {c.m}, 0, true);
    ASSERT_EQ(select(), EFI_SUCCESS);
    const u8 *channels = &screen.red_size;
    EXPECT_EQ(std::vector<u8>(channels, channels + 8), std::vector<u8>(c.sizes_positions, c.sizes_positions + 8))
        << c.m.width << "x" << c.m.height << " format " << c.m.format;
    EXPECT_EQ(screen.lfb_depth, c.depth);
    EXPECT_EQ(screen.lfb_linelength, c.linelength);
    EXPECT_EQ(screen.lfb_size, (u32)c.linelength * c.m.height);
    EXPECT_EQ(screen.lfb_width, c.m.width);
    EXPECT_EQ(screen.lfb_height, c.m.height);
    EXPECT_EQ(screen.orig_video_isVGA, 0x70);
    EXPECT_EQ(screen.pages, 1);
  }
}

TEST_F(Graphics, FrameBufferBaseHalvesAndCapabilities) {
  struct {
    u64 base;
    u32 lfb_base, ext_lfb_base, capabilities;
    bool switched;  // the base is that of mode 1, which mode=1 switches to
  } cases[] = {
      {0x80000000, 0x80000000, 0, 1, false},
      {0xffffffff, 0xffffffff, 0, 1, false},
      {0x100000000, 0, 1, 3, false},
      {0x8000c0000000, 0xc0000000, 0x8000, 3, false},
      {0x100000000, 0, 1, 3, true},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    fake_mode m = mode(1024, 768), other = mode(1024, 768);
    (c.switched ? other : m).frame_buffer = c.base;
    host::add_graphics_output(*fw, {m, other}, 0, true);
    ASSERT_EQ(select(c.switched ? "mode=1" : ""), EFI_SUCCESS);
    EXPECT_EQ(screen.lfb_base, c.lfb_base) << std::hex << c.base;
    EXPECT_EQ(screen.ext_lfb_base, c.ext_lfb_base) << std::hex << c.base;
    EXPECT_EQ(screen.capabilities, c.capabilities) << std::hex << c.base;
  }
}

TEST_F(Graphics, OutputChoice) {
  // Each output: its one mode's width (to tell them apart), its format,
  // whether it is a console output.
  struct out {
    u32 width, format;
    bool console;
  };
  struct {
    std::vector<out> outputs;
    efi_status result;
    u32 described;  // width, 0 for none
  } cases[] = {
      {{{640, BGR, false}, {800, BGR, true}}, EFI_SUCCESS, 800},
      {{{640, BGR, false}, {800, BLT, true}}, EFI_SUCCESS, 640},
      {{{640, BGR, false}, {800, BGR, false}}, EFI_SUCCESS, 640},
      {{{640, BLT, true}, {800, MASK, false}, {1024, RGB, true}}, EFI_SUCCESS, 1024},
      {{{640, BGR, true}, {800, BGR, true}}, EFI_SUCCESS, 640},
      {{{640, BLT, true}}, EFI_NOT_FOUND, 0},
      {{}, EFI_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    std::vector<host::fake_graphics_output *> outputs;
    for (const out &o : c.outputs) {
      fake_mode m = mode(o.width, 480, o.format, o.format == MASK ? rgb565 : efi_pixel_bitmask{});
      host::add_graphics_output(*fw, {m}, 0, o.console);
    }
    EXPECT_EQ(select(), c.result) << c.outputs.size() << " outputs, want " << c.described;
    EXPECT_EQ(screen.lfb_width, c.described);
    if (!c.described) {
      EXPECT_EQ(screen.orig_video_isVGA, 0);
      EXPECT_EQ(edid[0], 0x5a);  // left as it was
    }
    EXPECT_TRUE(live().empty());
  }
}

TEST_F(Graphics, OutputWithoutModeRecordIsPassedOver) {
  auto &broken = host::add_graphics_output(*fw, {mode(640, 480)}, 0, true);
  broken.protocol->Mode = nullptr;
  host::add_graphics_output(*fw, {mode(800, 600)}, 0, false);
  ASSERT_EQ(select(), EFI_SUCCESS);
  EXPECT_EQ(screen.lfb_width, 800);
}

TEST_F(Graphics, LocateHandleBufferFailureIsTheResult) {
  host::add_graphics_output(*fw, {mode(640, 480)}, 0, true);
  fw->fail("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(select(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(screen.orig_video_isVGA, 0);
  EXPECT_TRUE(live().empty());
}

struct choice_case {
  const char *words;
  std::vector<fake_mode> modes;
  u32 current;
  std::vector<u32> set_modes;  // SetMode calls
  std::string console;
  u32 width;  // of the mode described
};

TEST_F(Graphics, ModeChoice) {
  std::vector<fake_mode> three = {mode(640, 480, RGB), mode(1920, 1080, MASK, rgb888), mode(1920, 1080, BGR)};
  std::vector<fake_mode> with_blt = {mode(640, 480), mode(800, 600), mode(1024, 768, BLT)};
  choice_case cases[] = {
      {"", three, 0, {}, "", 640},
      // by number
      {"mode=2", three, 0, {2}, "", 1920},
      {"mode=0", three, 0, {}, "", 640},
      {"mode=3", three, 0, {}, err("Requested mode is invalid"), 640},
      {"mode=0xffffffff", three, 1, {}, err("Requested mode is invalid"), 1920},
      {"mode=2", with_blt, 0, {}, err("Invalid PixelFormat"), 640},
      // by resolution
      {"1920x1080", three, 0, {1}, "", 1920},
      {"1920x1080-rgb", three, 0, {}, "", 640},  // none matches: the current mode stays
      {"1280x1024", three, 1, {}, "", 1920},
      {"1920x1080-bgr", three, 0, {2}, "", 1920},
      {"1920x1080-32", three, 0, {2}, "", 1920},
      {"1920x1080-24", three, 0, {1}, "", 1920},
      {"640x480-24", three, 0, {}, "", 640},  // an rgb mode counts as 32 bits
      {"1920x1080", three, 2, {}, "", 1920},  // the current mode matches: it stays
      {"1024x768", with_blt, 0, {}, "", 640},  // a Blt-only mode never matches
      // automatic: largest area, then larger depth, then lower number
      {"auto", three, 0, {2}, "", 1920},
      {"auto", {mode(800, 600), mode(1024, 768, RGB), mode(1024, 768, BGR)}, 0, {1}, "", 1024},
      {"auto", with_blt, 0, {1}, "", 800},
      {"auto", {mode(1024, 768), mode(1280, 1024, MASK, rgb565)}, 0, {1}, "", 1280},  // area before depth
  };
  for (const auto &c : cases) {
    fresh_firmware();
    auto &out = host::add_graphics_output(*fw, c.modes, c.current, true);
    ASSERT_EQ(select(c.words), EFI_SUCCESS) << c.words;
    EXPECT_EQ(out.set_mode_calls, c.set_modes) << c.words;
    EXPECT_EQ(console(), c.console) << c.words;
    EXPECT_EQ(screen.lfb_width, c.width) << c.words;
    EXPECT_TRUE(live().empty()) << c.words;
  }
}

TEST_F(Graphics, FailedQueriesAndSetMode) {
  std::vector<fake_mode> modes = {mode(640, 480), mode(800, 600), mode(1024, 768)};
  struct {
    const char *words;
    const char *failing;
    u32 current;
    std::vector<u32> set_modes;
    std::string console;
    u32 width;
  } cases[] = {
      {"mode=2", "Gop.QueryMode(2)", 0, {}, err("Couldn't get mode information"), 640},
      {"auto", "Gop.QueryMode(2)", 0, {1}, "", 800},  // a mode whose query fails is passed over
      {"1024x768", "Gop.QueryMode(2)", 0, {}, "", 640},
      // no mode could be described: the current one stays, mode 0 is not forced
      {"auto", "Gop.QueryMode", 1, {}, "", 800},
      // a failed switch still describes what the output then shows
      {"mode=2", "Gop.SetMode", 1, {}, err("Failed to set requested mode"), 800},
      // the current mode asked for: nothing to look up or report
      {"mode=1", "Gop.QueryMode", 1, {}, "", 800},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    auto &out = host::add_graphics_output(*fw, modes, c.current, true);
    fw->fail_always(c.failing, EFI_DEVICE_ERROR);
    ASSERT_EQ(select(c.words), EFI_SUCCESS) << c.words;
    EXPECT_EQ(out.set_mode_calls, c.set_modes) << c.words << " " << c.failing;
    EXPECT_EQ(console(), c.console) << c.words << " " << c.failing;
    EXPECT_EQ(screen.lfb_width, c.width) << c.words << " " << c.failing;
    EXPECT_TRUE(live().empty()) << c.words;
  }
}

// A firmware whose QueryMode answers success with fewer bytes than a mode
// description holds.
efi_status(EFI_ABI *full_query)(efi_graphics_output_protocol *, u32, u64 *, efi_graphics_output_mode_information **);
EFI_ABI efi_status short_query(efi_graphics_output_protocol *self, u32 mode, u64 *size,
                               efi_graphics_output_mode_information **info) {
  efi_status s = full_query(self, mode, size, info);
  *size = 20;
  return s;
}

TEST_F(Graphics, ADescriptionShorterThanTheRecordIsNoDescription) {
  auto &out = host::add_graphics_output(*fw, {mode(640, 480), mode(800, 600)}, 0, true);
  full_query = out.protocol->QueryMode;
  out.protocol->QueryMode = short_query;
  ASSERT_EQ(select("mode=1"), EFI_SUCCESS);
  EXPECT_EQ(console(), err("Couldn't get mode information"));
  EXPECT_TRUE(out.set_mode_calls.empty());
  EXPECT_TRUE(live().empty());
}

TEST_F(Graphics, ModeQueriesAreBounded) {
  auto &out = host::add_graphics_output(*fw, {mode(640, 480), mode(800, 600)}, 0, true);
  out.protocol->Mode->MaxMode = 0xffffffff;
  ASSERT_EQ(select("auto"), EFI_SUCCESS);
  EXPECT_EQ(fw->calls("Gop.QueryMode"), 4096u);
  EXPECT_EQ(out.set_mode_calls, std::vector<u32>{1});
}

TEST_F(Graphics, EdidBlocks) {
  std::vector<u8> block256(256), block128(128), block127(127);
  for (size_t i = 0; i < block256.size(); i++) block256[i] = (u8)(i + 1);
  for (size_t i = 0; i < block128.size(); i++) block128[i] = (u8)(0x80 + i);
  for (size_t i = 0; i < block127.size(); i++) block127[i] = 0x77;
  struct edid_on_handle {
    bool active;
    std::vector<u8> bytes;
    bool null_block;
  };
  struct {
    const char *what;
    std::vector<edid_on_handle> protocols;
    std::vector<u8> want;  // empty: 128 zeros
  } cases[] = {
      {"none", {}, {}},
      {"active 256", {{true, block256, false}}, {block256.begin(), block256.begin() + 128}},
      {"active 128", {{true, block128, false}}, block128},
      {"active 127", {{true, block127, false}}, {}},
      {"discovered only", {{false, block128, false}}, block128},
      {"active before discovered", {{false, block128, false}, {true, block256, false}},
       {block256.begin(), block256.begin() + 128}},
      // an active protocol without a block is the answer: no fall-back
      {"active without block", {{true, block128, true}, {false, block256, false}}, {}},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    auto &out = host::add_graphics_output(*fw, {mode(640, 480)}, 0, true);
    for (const auto &p : c.protocols) {
      auto *e = host::add_edid(*fw, out.handle, p.active ? edid_active_protocol_guid : edid_discovered_protocol_guid,
                               p.bytes);
      if (p.null_block) e->Edid = nullptr;
    }
    ASSERT_EQ(select(), EFI_SUCCESS) << c.what;
    std::vector<u8> want = c.want.empty() ? std::vector<u8>(128, 0) : c.want;
    EXPECT_EQ(std::vector<u8>(edid, edid + 128), want) << c.what;
  }
}

TEST_F(Graphics, EitherPartMayBeLeftOut) {
  auto &out = host::add_graphics_output(*fw, {mode(640, 480), mode(800, 600)}, 0, true);
  host::add_edid(*fw, out.handle, edid_active_protocol_guid, std::vector<u8>(128, 0xee));
  graphics_request = {};
  parse_efifb_options("mode=1");
  EXPECT_EQ(select_graphics_output(nullptr, edid), EFI_SUCCESS);
  EXPECT_EQ(edid[5], 0xee);
  EXPECT_EQ(out.set_mode_calls, std::vector<u32>{1});
  EXPECT_EQ(select_graphics_output(&screen, nullptr), EFI_SUCCESS);
  EXPECT_EQ(screen.lfb_width, 800);
  EXPECT_TRUE(live().empty());
}

TEST_F(Graphics, ModeListAndKeyWait) {
  fake_mode mask16 = mode(800, 600, MASK, rgb565);
  host::add_graphics_output(*fw, {mode(640, 480, RGB), mode(1024, 768, BGR), mask16, mode(1280, 1024, BLT)}, 0, true);
  fw->queue_key(0, u'x', 30'000'000);  // three seconds in
  ASSERT_EQ(select("list"), EFI_SUCCESS);
  EXPECT_EQ(console(),
            "Available graphics modes are 0-3\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 640x480-rgb\r\n"
            "Mode   1   : Resolution 1024x768-bgr\r\n"
            "Mode   2   : Resolution 800x600-16\r\n"
            "Mode   3  -: Resolution 1280x1024-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_EQ(fw->now_100ns(), 30'000'000u);
  EXPECT_EQ(screen.lfb_width, 640);
  EXPECT_EQ(fw->calls("Gop.SetMode"), 0u);
  EXPECT_EQ(fw->calls("CreateEvent"), fw->calls("CloseEvent"));
  EXPECT_TRUE(live().empty());
}

TEST_F(Graphics, ModeListSkipsModesThatFailAndOddFormats) {
  fake_mode odd = mode(320, 200, 7);
  auto &out = host::add_graphics_output(*fw, {mode(640, 480), odd, mode(800, 600)}, 2, true);
  out.protocol->Mode->MaxMode = 4;  // mode 3 cannot be described
  fw->fail("Gop.QueryMode(0)", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(select("list"), EFI_SUCCESS);
  EXPECT_EQ(console(),
            "Available graphics modes are 0-3\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   1  -: Resolution 320x200-xxx\r\n"
            "Mode   2 * : Resolution 800x600-bgr\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_EQ(fw->now_100ns(), 100'000'000u);  // no key: the full ten seconds
}

TEST_F(Graphics, ModeListWhenNoKeyCanBeRead) {
  host::add_graphics_output(*fw, {mode(640, 480)}, 0, true);
  fw->fail("WaitForEvent", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(select("list"), EFI_SUCCESS);
  EXPECT_NE(console().find("(or wait 10 seconds)\r\n" + err("Unable to read key, continuing in 10 seconds")),
            std::string::npos);
  EXPECT_EQ(fw->calls("Stall"), 1u);
  EXPECT_EQ(fw->now_100ns(), 100'000'000u);
  EXPECT_EQ(fw->calls("CloseEvent"), 1u);
}

TEST_F(Graphics, KeyWaitPaths) {
  struct {
    const char *what;
    const char *failing;  // a service that fails once, or null
    bool key, no_con_in;
    efi_status result;
    unsigned close_events;
    u64 clock;
  } cases[] = {
      {"key", nullptr, true, false, EFI_SUCCESS, 1, 2'000'000},
      {"timeout", nullptr, false, false, EFI_TIMEOUT, 1, 5'000'000},
      {"no console input", nullptr, false, true, EFI_UNSUPPORTED, 0, 0},
      {"CreateEvent", "CreateEvent", false, false, EFI_DEVICE_ERROR, 0, 0},
      {"SetTimer", "SetTimer", true, false, EFI_DEVICE_ERROR, 1, 0},
      {"WaitForEvent", "WaitForEvent", true, false, EFI_DEVICE_ERROR, 1, 0},
      {"ReadKeyStroke", "ReadKeyStroke", true, false, EFI_DEVICE_ERROR, 1, 2'000'000},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    if (c.no_con_in) fw->system_table()->ConIn = nullptr;
    if (c.failing) fw->fail(c.failing, 1, EFI_DEVICE_ERROR);
    if (c.key) fw->queue_key(0, u'y', 2'000'000);
    efi_input_key key{};
    EXPECT_EQ(wait_key_timeout(500'000, &key), c.result) << c.what;
    EXPECT_EQ(fw->calls("CloseEvent"), c.close_events) << c.what;
    EXPECT_EQ(fw->now_100ns(), c.clock) << c.what;  // the timer is set in 100 ns units
    if (c.result == EFI_SUCCESS) { EXPECT_EQ(key.UnicodeChar, u'y'); }
  }
}

}  // namespace
}  // namespace boot::test
