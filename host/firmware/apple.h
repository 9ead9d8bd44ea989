// Apple firmware's device-properties protocol and its operating-system
// announcement (apple_set_os). The firmware's vendor text "Apple" is set
// through fake_firmware::config.
#pragma once
#include <string>

#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_apple_properties {
  apple_properties_protocol *protocol = nullptr;
  std::vector<u8> blob;
  // A firmware that claims a success with more bytes than the buffer held.
  bool overstate_size = false;
};

// get_all answers EFI_BUFFER_TOO_SMALL with the blob's size to a buffer
// that is missing or too small, else copies it; counted as
// "AppleProperties.GetAll" (an on_call hook may change the blob between
// calls, as a growing property set does).
fake_apple_properties &add_apple_properties(fake_firmware &fw, u64 version, std::vector<u8> blob);

struct fake_apple_set_os {
  // "vendor:TEXT" or "version:TEXT" per call, in order.
  std::vector<std::string> calls;
};

// Counted as "AppleSetOs.SetOsVendor" and "AppleSetOs.SetOsVersion".
fake_apple_set_os &add_apple_set_os(fake_firmware &fw, u64 version);

}  // namespace boot::host
