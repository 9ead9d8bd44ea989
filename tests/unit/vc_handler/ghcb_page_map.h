// The decompressor's identity map of the boot GHCB page, encrypted, in page
// tables that live in the given host memory.
#pragma once
#include <algorithm>
#include <vector>

#include "boot/globals.h"
#include "ccguest/vc_handler.h"
#include "decompressor/ident_map.h"

namespace boot::test {

inline void map_ghcb_page(std::vector<u64> &pool) {
  pool.assign(16 * 512 + 512, 0);
  u64 area = (reinterpret_cast<u64>(pool.data()) + 0xfff) & ~0xfffull;
  pgt_pool = {area, 16 * 0x1000, 0};
  ident_map_config = {};
  ident_map_config.alloc_page = pgt_pool_take;
  ident_map_config.alloc_context = &pgt_pool;
  ident_map_config.table_flags = encryption_mask | 0x63;
  ident_map_config.leaf_flags = encryption_mask | 0x1e3;
  top_level_table = reinterpret_cast<u64>(pgt_pool_take(&pgt_pool));
  u64 page = reinterpret_cast<u64>(boot_ghcb_page);
  ident_map_range(page, page + 0x1000);
}

}  // namespace boot::test
