// The kernel command line from the loaded image's load options.
#pragma once
#include "boot/efi.h"

namespace boot {

// The longest command line, in UTF-8 bytes without the terminator.
constexpr u32 stub_cmdline_max = 2047;

// A new NUL-terminated UTF-8 command line in EfiLoaderData pool memory, or
// 0 when the pool allocation fails.
u64 load_options_to_cmdline(const void *loaded_image);

// When the options are a whole EFI_LOAD_OPTION (as some firmware passes),
// replaces them by its OptionalData; otherwise changes nothing.
void load_option_workaround(const void **options, u32 *size);

// Each of the workaround's two warnings is printed once per boot, however
// often the options are read.
struct load_option_warnings {
  bool descriptor, optional_data;
};
extern load_option_warnings load_option_warned;

}  // namespace boot
