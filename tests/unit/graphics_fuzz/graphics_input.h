// What an input of the graphics fuzz target says, shared with the seed maker:
//   u8 flags, u16 n + n bytes of `video=efifb:` words,
//   u8 output count, each output:
//     u8 output flags, u8 current mode, u8 modes MaxMode counts beyond the
//     list, u16 EDID bytes, u8 mode count, each mode: u16 width, u16 height,
//     u8 pixel format, u32 red, green, blue and reserved masks, u16 pixels per
//     scan line, u64 frame-buffer base,
//   u32 time a key arrives (100 ns units),
//   u8 fault count, each fault: u8 service, u8 mode qualifying QueryMode
//   (0xff: none), u8 the call it fails (1-based), u8 whether every later call
//   fails too, u8 status.
#pragma once
#include <cstdint>

namespace boot::test::graphics {

enum flag : uint8_t {
  firmware_32bit = 1 << 0,
  through_command_line = 1 << 1,  // the words as a video=efifb: option among the stub's options
  no_screen_info = 1 << 2,
  no_edid_buffer = 1 << 3,
  key_arrives = 1 << 4,
};

enum output_flag : uint8_t {
  console_out = 1 << 0,
  edid_active = 1 << 1,
  edid_discovered = 1 << 2,
  max_mode_all_ones = 1 << 3,  // MaxMode 0xffffffff, whatever the list holds
};

// The services a fault can hit, by index.
constexpr const char *fault_services[] = {
    "Gop.QueryMode", "Gop.SetMode",  "LocateHandleBuffer", "HandleProtocol", "CreateEvent",  "SetTimer",
    "WaitForEvent",  "ReadKeyStroke", "CloseEvent",        "Stall",          "OutputString", "AllocatePool",
};
constexpr unsigned fault_service_count = sizeof fault_services / sizeof fault_services[0];

}  // namespace boot::test::graphics
