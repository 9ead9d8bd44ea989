// Unpacking the compressed kernel into its buffer: decompression, segment
// placement and the two relocation lists the build appended.
#pragma once
#include "boot/types.h"

namespace boot {

// The kernel's physical link base; its virtual base is 0xffffffff81000000.
constexpr u64 kernel_link_base = 0x1000000;
constexpr u64 kernel_virtual_base = 0xffffffff81000000ull;
constexpr u64 kernel_map_window = 0x40000000;  // the kernel's 1 GiB virtual window

using error_callback = void (*)(const char *message);

// Returns the entry point's offset from output, or -1 when decompression
// failed and report returned. Malformed kernels stop through boot_fatal.
s64 unpack_kernel(u64 output, u64 virtual_offset, error_callback report);

// 0 when result is no zstd error; else reports its message and returns -1.
int report_zstd_error(u64 result, error_callback report);

}  // namespace boot
