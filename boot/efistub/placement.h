// Where the kernel goes on the UEFI roads: the seed, the virtual offset and
// the rules that keep the physical placement in memory-map order.
#pragma once
#include "boot/boot_params.h"
#include "boot/efi.h"

namespace boot {

// The words that limit the kernel's memory view, each in a 14-byte slot;
// while one is on the command line the physical placement is not random.
extern const char memory_limit_words[3][14];
// The first of them that the command line holds as a word of its own, or
// null (set by find_memory_limit_option).
extern const char *memory_limit_option;

// Only the first occurrence of each word counts, and only where a word
// starts (the line's start, or after a space).
const char *find_memory_limit_option(const char *cmdline);

// Whether the firmware's vendor string is the given one: compared up to
// the first difference or the terminator, so a short or absent string is
// never read past its end.
bool firmware_vendor_is(const efi_char16 *vendor, const efi_char16 *name);
// Old firmware of the one vendor whose memory map cannot take a random
// physical placement.
bool physical_kaslr_unsafe_firmware(u32 revision, const efi_char16 *vendor);

// A 2 MiB-aligned virtual offset drawn from the seed's high half, at or above
// 16 MiB, such that the kernel's footprint ends inside its 1 GiB window.
u64 random_virtual_offset(u64 seed);

// The seed (0 with nokaslr; its low half 0 when the physical placement is
// to follow memory-map order) and the virtual offset; sets the block's
// randomisation flag unless nokaslr.
void stub_randomize_placement(boot_params *block, u64 *seed, u64 *virtual_offset);

}  // namespace boot
