// The decompressor's identity map of the boot GHCB page, encrypted, in page
// tables that live in the given host memory.
#pragma once
#include <algorithm>
#include <vector>

#include "boot/globals.h"
#include "ccguest/vc_handler.h"
#include "decompressor/ident_map.h"
#include "page_table_pool.h"

namespace boot::test {

inline void map_ghcb_page(std::vector<u64> &pool) {
  start_page_tables(pool);
  ident_map_config.table_flags = encryption_mask | 0x63;
  ident_map_config.leaf_flags = encryption_mask | 0x1e3;
  u64 page = reinterpret_cast<u64>(boot_ghcb_page);
  ident_map_range(page, page + 0x1000);
}

}  // namespace boot::test
