#include "decompressor/entry32_tables.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "decompressor/image_head.h"
#include "lib/lib.h"

namespace boot {

// Initialised data: written before the copy, and 0 must hold on the 64-bit
// entry's road.
BOOT_PRE_COPY u8 entry32_tables_built;

namespace {

constexpr unsigned LEVEL2_TABLES = 4;

}  // namespace

void entry32_tables_move(u64 copy_pool) {
  u64 from = pgtable_pool_address();
  if ((cpu::read_cr3() & ~0xfffull) != from) return;
  memmove(reinterpret_cast<void *>(copy_pool), reinterpret_cast<const void *>(from), ENTRY32_TABLES_SIZE);
  // The tables point at each other: the level-4 entry at the level-3 table,
  // the level-3 entries at the level-2 tables. The encryption bit in their
  // upper halves stays.
  u64 *level4 = reinterpret_cast<u64 *>(copy_pool);
  u64 *level3 = level4 + 512;
  level4[0] += copy_pool - from;
  for (unsigned i = 0; i < LEVEL2_TABLES; i++) level3[i] += copy_pool - from;
  cpu::write_cr3(copy_pool);
}

}  // namespace boot
