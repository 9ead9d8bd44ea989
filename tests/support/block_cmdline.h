// Pointing a block's command line at host memory, which may lie above 4 GiB:
// the low half goes in the header, the high half in ext_cmd_line_ptr.
#pragma once
#include "boot/boot_params.h"

namespace boot::test {

inline void set_cmdline_address(boot_params &block, u64 address) {
  block.hdr.cmd_line_ptr = static_cast<u32>(address);
  block.ext_cmd_line_ptr = static_cast<u32>(address >> 32);
}

}  // namespace boot::test
