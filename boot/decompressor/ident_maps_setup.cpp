// Replaces the loader's (or the 32-bit entry's) page tables by the
// decompressor's own identity map of what it needs from the start: the
// image, the block, the command line and the setup_data records. The rest is
// mapped on demand by the page-fault handler.
#include "decompressor/ident_maps_setup.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "ccguest/sev_setup.h"
#include "ccguest/vc_handler.h"
#include "decompressor/entry32_tables.h"
#include "decompressor/ident_map.h"
#include "decompressor/image_head.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/lib.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

constexpr u64 CMDLINE_MAP_SIZE = 2048;

u64 table_address(u64 entry) { return entry & physical_address_mask & ~0xfffull; }

}  // namespace

void ident_maps_setup(boot_params *block) {
  ident_map_config.alloc_page = pgt_pool_take;
  ident_map_config.alloc_context = &pgt_pool;
  pgt_pool.pool_used = 0;
  ident_map_config.table_flags = encryption_mask | 0x63;
  ident_map_config.leaf_flags = encryption_mask | 0x1e3;
  physical_address_mask &= ~encryption_mask;

  top_level_table = table_address(cpu::read_cr3());
  u64 level4 = top_level_table;
  if (five_level_paging) level4 = table_address(*reinterpret_cast<u64 *>(top_level_table));
  u64 area = pgtable_pool_address();
  if (level4 == area) {
    // The 32-bit entry's 4 GiB map stays in force; the pool is what follows it.
    pgt_pool.pool_base = area + ENTRY32_TABLES_SIZE;
    pgt_pool.pool_size = PGTABLE_POOL_SIZE - ENTRY32_TABLES_SIZE;
    memset(reinterpret_cast<void *>(pgt_pool.pool_base), 0, pgt_pool.pool_size);
  } else {
    pgt_pool.pool_base = area;
    pgt_pool.pool_size = PGTABLE_POOL_SIZE;
    memset(reinterpret_cast<void *>(area), 0, PGTABLE_POOL_SIZE);
    top_level_table = reinterpret_cast<u64>(pgt_pool_take(&pgt_pool));
  }

  ident_map_range(image_head(), image_end());

  active_boot_params = block;
  u64 b = reinterpret_cast<u64>(block);
  ident_map_range(b, b + sizeof(boot_params));

  u64 cmdline = boot_cmdline_address();
  ident_map_range(cmdline, cmdline + CMDLINE_MAP_SIZE);

  // A record's length is read through the tables still in force, which must
  // map it (the area check before the copy read it already): a fault here
  // stops the boot, since what the handler maps goes into tables not loaded.
  setup_data_walk(block, [](u64 record) {
    u64 len = reinterpret_cast<const setup_data *>(phys_to_virt(record))->len;
    ident_map_range(record, record + sizeof(setup_data) + len);
    return true;
  });

  prep_cc_identity_maps(reinterpret_cast<u64 *>(top_level_table));
  cpu::write_cr3(top_level_table);
  ident_map_in_force = 1;
  snp_report_unsupported_and_halt();
}

}  // namespace boot
