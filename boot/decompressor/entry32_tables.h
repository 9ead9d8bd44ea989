// The 32-bit entry's identity map of the first 4 GiB (one level-4, one
// level-3 and four level-2 tables) is built in the running image's own
// page-table pool: the copy's pool, at the end of the area the image works
// in, may not be written before entry64 has checked that area
// (image_area.h). Once it has, the tables move into the copy's pool, where
// the identity-map set-up keeps them.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr u64 ENTRY32_TABLES_SIZE = 0x6000;

// Set by entry32 once it has built the tables: a fault before the image's
// own tables are loaded then lies beyond the first 4 GiB, not outside a
// loader's map.
BOOT_ASM_VISIBLE u8 entry32_tables_built;

// Moves the tables to copy_pool and loads CR3 with their new place, when
// CR3 holds the 32-bit entry's tables; a loader's tables (the 64-bit entry)
// stay as they are.
BOOT_ASM_VISIBLE void entry32_tables_move(u64 copy_pool);

}  // namespace boot
