// A volume with the Simple File System protocol and the File protocol over
// files held in memory, on a handle of its own with a device path.
#pragma once
#include <map>

#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_volume {
  // Names from the root with "\" separators and no leading one; looked up
  // without regard to case, as FAT does.
  std::map<std::u16string, std::vector<u8>> files;
  // A size GetInfo reports instead of the data's (a huge file, a file that
  // shrank).
  std::map<std::u16string, u64> reported_size;
  // The most bytes one Read returns (0: all that was asked).
  u64 read_limit = 0;
  // From this offset of any file on, Read returns no bytes and success.
  u64 stall_at = ~0ull;

  efi_handle handle = nullptr;
  // What the image did: each Read's request in bytes, and the handles it
  // holds open (the root directories included).
  std::vector<std::pair<std::u16string, u64>> reads;
  unsigned open_handles = 0;

  struct open_file {
    bool root;
    std::u16string name;
    u64 position;
    bool open;
  };
  std::vector<open_file> handles;
};

// device_path: the volume's whole path, end node included.
fake_volume &add_volume(fake_firmware &fw, const std::vector<u8> &device_path);

}  // namespace boot::host
