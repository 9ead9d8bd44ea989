// Fixed-width types and the two-build conventions shared by all boot code.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifndef BOOT_HOST
#define BOOT_HOST 0
#endif

namespace boot {
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
}  // namespace boot

// Routines that carry a C library name (memcpy, strlen, ...) are the image's
// own C symbols in the boot build, where zstd and the compiler call them.
// On the host they stay C++ names inside namespace boot, so tests can hold
// them side by side with the host C library's.
#if BOOT_HOST
#define BOOT_CLIB
#else
#define BOOT_CLIB extern "C"
#endif

// Names that assembly or the image layout refer to are plain C symbols.
#define BOOT_ASM_VISIBLE extern "C"
