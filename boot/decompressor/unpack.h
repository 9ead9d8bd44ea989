// Unpacking the compressed kernel into its buffer: decompression, segment
// placement and the two relocation lists the build appended.
#pragma once
#include "boot/layout.h"

namespace boot {

using error_callback = void (*)(const char *message);

// Returns the entry point's offset from output, or -1 when decompression
// failed and report returned. Malformed kernels stop through boot_fatal.
s64 unpack_kernel(u64 output, u64 virtual_offset, error_callback report);

// 0 when result is no zstd error; else reports its message and returns -1.
int report_zstd_error(u64 result, error_callback report);

}  // namespace boot
