// Clearing the stale bytes a loader may leave in the boot-parameter block.
#pragma once
#include "boot/boot_params.h"

namespace boot {

struct boot_params_keep_range {
  u32 offset;
  u32 length;
};
constexpr unsigned BOOT_PARAMS_KEEP_RANGES = 20;
extern const boot_params_keep_range boot_params_keep_table[BOOT_PARAMS_KEEP_RANGES];

// When the block's sentinel is set, clears every byte outside the keep
// table's ranges, the sentinel included. `scratch` is the caller's own page;
// its old contents do not matter.
void boot_params_clean(boot_params *block, boot_params *scratch);

}  // namespace boot
