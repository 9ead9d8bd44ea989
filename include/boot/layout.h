// Layout constants the image build writes into the read-only data, from the
// kernel file and the compressed payload. The boot code reads them at run time.
#pragma once
#include "boot/types.h"

#if BOOT_HOST
#define BOOT_LAYOUT_CONST  // tests set them
#else
#define BOOT_LAYOUT_CONST const
#endif

namespace boot {

// Fixed by the kernel's link, not written by the build: every stage places
// the kernel from these.
// The kernel's physical link base; its virtual base is 0xffffffff81000000.
constexpr u64 kernel_link_base = 0x1000000;
constexpr u64 kernel_virtual_base = 0xffffffff81000000ull;
constexpr u64 kernel_map_window = 0x40000000;  // the kernel's 1 GiB virtual window

BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u32 payload_compressed_size;
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u32 payload_decompressed_size;
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u64 kernel_footprint;
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u64 kernel_inittext_size;
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u64 kernel_inittext_offset;
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u64 kernel_text_size;
// The kernel's banner text, copied from the kernel by the build (168 bytes
// with its NUL in this system's image; entropy hashes it).
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST char kernel_banner[];
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u32 kernel_banner_size;
// Every relocated field lies in [output, output + reloc_limit]: the end of
// the kernel's initialised data, taken from the kernel file like the rest.
BOOT_ASM_VISIBLE BOOT_LAYOUT_CONST u64 reloc_limit;

// The payload: one zstd frame and its u32 decompressed size, right after
// entry64 in the image.
#if BOOT_HOST
BOOT_ASM_VISIBLE const u8 *compressed_payload;  // tests point it at a frame
#else
BOOT_ASM_VISIBLE const u8 compressed_payload[];
#endif

// The kernel buffer's size: the larger of the decompressed payload and the
// kernel's footprint, rounded up to 2 MiB.
u64 unpack_size();

}  // namespace boot
