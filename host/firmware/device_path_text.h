// The device-path-from-text protocol, for the node texts a test names: the
// text is split at "/" into node texts; a node text the test registered
// becomes its bytes, any other a media file-path node, as the firmware
// turns a text it does not parse as a node into a file path.
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_device_path_text {
  // Node text -> the node's bytes (without an end node).
  std::map<std::u16string, std::vector<u8>> nodes;
  // Every conversion answers null (no memory for the path).
  bool answer_null = false;
  efi_handle handle = nullptr;
};

fake_device_path_text &add_device_path_from_text(fake_firmware &fw);

}  // namespace boot::host
