// A LoadFile2 publisher: one handle with a device path and the LoadFile2
// protocol that hands out one file, as a boot loader or the firmware offers
// an initial RAM disk.
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_load_file2 {
  std::vector<u8> data;
  efi_handle handle = nullptr;
  // The device path each LoadFile call was given, its end node included;
  // empty when the path was malformed.
  std::vector<std::vector<u8>> paths_given;
};

// device_path: the whole path, end node included.
fake_load_file2 &add_load_file2(fake_firmware &fw, const std::vector<u8> &device_path, std::vector<u8> data);

}  // namespace boot::host
