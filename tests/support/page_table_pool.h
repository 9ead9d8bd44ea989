// Page tables for the decompressor's identity map, taken from host memory
// instead of the image's pool.
#pragma once
#include <vector>

#include "boot/globals.h"
#include "decompressor/ident_map.h"

namespace boot::test {

// Room for sixteen tables, page-aligned inside the vector; returns the top
// level, already installed.
inline u64 *start_page_tables(std::vector<u64> &pool) {
  pool.assign(16 * 512 + 512, 0);
  u64 area = (reinterpret_cast<u64>(pool.data()) + 0xfff) & ~0xfffull;
  pgt_pool = {area, 16 * 0x1000, 0};
  ident_map_config = {};
  ident_map_config.alloc_page = pgt_pool_take;
  ident_map_config.alloc_context = &pgt_pool;
  auto *top = static_cast<u64 *>(pgt_pool_take(&pgt_pool));
  top_level_table = reinterpret_cast<u64>(top);
  return top;
}

}  // namespace boot::test
