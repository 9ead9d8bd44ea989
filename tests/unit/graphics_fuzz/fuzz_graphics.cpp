// libFuzzer target over the screen description against the simulated
// firmware: any `video=efifb:` words (alone or among the stub's options),
// graphics outputs with any modes, current mode and MaxMode, EDID blocks, a
// key that comes or not, and QueryMode, SetMode and the other services the
// choice calls failing at any call. Whatever happens, the image holds no
// firmware memory afterwards, the firmware's bookkeeping reports nothing,
// and the mode calls stay within what the output offers. graphics_input.h
// says how an input describes all that.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "boot/globals.h"
#include "efistub/graphics.h"
#include "efistub/message.h"
#include "efistub/stub_options.h"
#include "firmware/edid.h"
#include "firmware/fake_firmware.h"
#include "firmware/graphics_output.h"
#include "fuzz_input.h"
#include "graphics_input.h"
#include "stub_globals.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::graphics;

namespace {

constexpr u32 max_outputs = 4;
constexpr u32 max_modes = 12;
constexpr u32 max_faults = 6;
constexpr u32 max_edid = 512;
// A mode number beyond this is never queried (a firmware may claim billions).
constexpr u64 mode_query_limit = 4096;

constexpr efi_status statuses[] = {EFI_DEVICE_ERROR,      EFI_UNSUPPORTED,       EFI_OUT_OF_RESOURCES,
                                   EFI_INVALID_PARAMETER, EFI_NOT_FOUND,         EFI_BUFFER_TOO_SMALL,
                                   EFI_TIMEOUT,           EFI_NOT_READY};

[[noreturn]] void fail(const char *why, const std::string &more = {}) {
  fprintf(stderr, "graphics: %s%s\n", why, more.c_str());
  abort();
}

host::fake_mode read_mode(fuzz_reader &in, bool firmware_32bit) {
  host::fake_mode m{};
  m.width = in.take<u16>();
  m.height = in.take<u16>();
  m.format = in.take<u8>() % 6;  // the four formats and two no firmware should use
  m.masks = {in.take<u32>(), in.take<u32>(), in.take<u32>(), in.take<u32>()};
  m.pixels_per_line = in.take<u16>();
  m.frame_buffer = in.take<u64>();
  // A 32-bit firmware's frame buffer is smaller than 4 GiB: its size is a UINTN.
  u64 line = 4ull * (m.pixels_per_line ? m.pixels_per_line : m.width);
  if (firmware_32bit && line * m.height > 0xffffffff) m.height = (u32)(0xffffffff / line);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  fuzz_reader in(data, size);
  u8 flags = in.take<u8>();
  std::vector<u8> word_bytes = in.bytes(in.take<u16>());
  std::string words(word_bytes.begin(), word_bytes.end());
  words = words.substr(0, words.find('\0'));

  host::fake_firmware::config config;
  config.firmware_32bit = flags & firmware_32bit;
  std::optional<host::fake_firmware> fw;
  fw.emplace(config);
  // The stub's globals as at load: the words may carry other options.
  reset_stub_globals();
  graphics_request = {};
  stub_system_table = fw->handed_system_table();
  firmware_is_64bit = !fw->presentation();

  std::vector<host::fake_graphics_output *> outputs;
  for (u32 i = 0, n = std::min<u32>(in.take<u8>(), max_outputs); i < n; i++) {
    u8 out_flags = in.take<u8>(), current = in.take<u8>(), beyond = in.take<u8>();
    u16 edid_bytes = (u16)(in.take<u16>() % (max_edid + 1));
    std::vector<host::fake_mode> modes;
    for (u32 m = 0, count = std::min<u32>(in.take<u8>(), max_modes); m < count; m++)
      modes.push_back(read_mode(in, config.firmware_32bit));
    auto &g = host::add_graphics_output(*fw, modes, current, out_flags & console_out);
    g.protocol->Mode->MaxMode = out_flags & max_mode_all_ones ? 0xffffffff : (u32)modes.size() + beyond;
    std::vector<u8> edid(edid_bytes);
    for (size_t b = 0; b < edid.size(); b++) edid[b] = (u8)(b * 7 + i);
    if (out_flags & edid_active) host::add_edid(*fw, g.handle, edid_active_protocol_guid, edid);
    if (out_flags & edid_discovered) host::add_edid(*fw, g.handle, edid_discovered_protocol_guid, edid);
    outputs.push_back(&g);
  }
  u32 key_at = in.take<u32>();
  if (flags & key_arrives) fw->queue_key(0, u'k', key_at);

  for (u32 i = 0, n = std::min<u32>(in.take<u8>(), max_faults); i < n; i++) {
    std::string service = fault_services[in.take<u8>() % fault_service_count];
    u8 mode = in.take<u8>();
    if (service == "Gop.QueryMode" && mode != 0xff) service += "(" + std::to_string(mode) + ")";
    unsigned nth = in.take<u8>() % 16 + 1;
    bool onwards = in.take<u8>() & 1;
    efi_status status = statuses[in.take<u8>() % (sizeof statuses / sizeof statuses[0])];
    onwards ? fw->fail_from(service, nth, status) : fw->fail(service, nth, status);
  }

  if (flags & through_command_line) {
    std::string line = "video=efifb:" + words;
    if (parse_stub_options(line.c_str()) != EFI_SUCCESS) {
      // Only a failed copy of the line stops the parse, and it holds nothing.
      if (!fw->calls("AllocatePool")) fail("the options refused without a failed allocation");
    }
  } else {
    parse_efifb_options(words.c_str());
  }
  efifb_request asked = graphics_request;

  screen_info screen{};
  u8 edid[128];
  efi_status status = select_graphics_output(flags & no_screen_info ? nullptr : &screen,
                                             flags & no_edid_buffer ? nullptr : edid);

  if (!fw->live_allocations().empty()) fail("firmware memory left with the image");
  for (const std::string &p : fw->problems()) fail("the firmware reports ", p);

  // At most one switch, only when a switch was asked for, and only to a mode
  // the output offers and the choice could have queried.
  unsigned switches = 0;
  for (host::fake_graphics_output *g : outputs) {
    for (u32 mode : g->set_mode_calls) {
      if (asked.kind == efifb_request::none || asked.kind == efifb_request::list)
        fail("a mode switch nobody asked for");
      if (mode >= g->protocol->Mode->MaxMode || mode >= mode_query_limit) fail("a switch to a mode not offered");
    }
    switches += (unsigned)g->set_mode_calls.size();
  }
  if (switches > 1) fail("more than one mode switch");

  // A described screen is that of an output's current mode.
  if (status == EFI_SUCCESS && !(flags & no_screen_info)) {
    bool matches = false;
    for (host::fake_graphics_output *g : outputs) {
      const efi_graphics_output_mode_information *info = g->protocol->Mode->Info;
      matches |= screen.lfb_width == (u16)info->HorizontalResolution &&
                 screen.lfb_height == (u16)info->VerticalResolution &&
                 ((u64)screen.ext_lfb_base << 32 | screen.lfb_base) == g->protocol->Mode->FrameBufferBase;
    }
    if (screen.orig_video_isVGA != 0x70 || !matches) fail("a screen no output shows");
  }

  stub_system_table = nullptr;
  firmware_is_64bit = 1;
  graphics_request = {};
  return 0;
}
