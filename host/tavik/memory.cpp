// kmalloc caches, kfree and the memory routines modules import.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tavik/host_export.h"
#include "tavik/memory_host.h"
#include "tavik/kmalloc.h"

// A cache only knows its object size; blocks come from the C library.
struct kmalloc_cache {
  size_t object_size;
};

namespace {

kmalloc_cache caches[KMALLOC_ROWS][KMALLOC_COLUMNS];
std::atomic<size_t> live_blocks = 0;

struct cache_table_init {
  cache_table_init() {
    // Column c holds objects of 2^c bytes in every row, so column 3 serves 8 bytes and column 13
    // serves 8192.
    for (auto& row : caches)
      for (unsigned c = 0; c < KMALLOC_COLUMNS; ++c) row[c].object_size = size_t(1) << c;
  }
} init_caches;

}  // namespace

extern "C" {
kmalloc_cache* kmalloc_caches[KMALLOC_ROWS][KMALLOC_COLUMNS] = {
#define ROW(r)                                                                                                   \
  {&caches[r][0], &caches[r][1], &caches[r][2], &caches[r][3], &caches[r][4], &caches[r][5], &caches[r][6],     \
   &caches[r][7], &caches[r][8], &caches[r][9], &caches[r][10], &caches[r][11], &caches[r][12], &caches[r][13]}
    ROW(0), ROW(1), ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),
    ROW(8), ROW(9), ROW(10), ROW(11), ROW(12), ROW(13), ROW(14), ROW(15)
#undef ROW
};
unsigned long random_kmalloc_seed = 0x5eed5eed5eedul;

void* __kmalloc_cache_noprof(kmalloc_cache* cache, alloc_flags flags, size_t size) {
  // The caller picks the cache, so a size its objects cannot hold gets null instead of a block
  // that is too short.
  if (!cache || size > cache->object_size) return nullptr;
  void* p = std::malloc(cache->object_size);
  // The whole object is cleared, not just the size asked for: 5 bytes from the 8-byte column come
  // back with all 8 zero.
  if (p && (flags & ALLOC_ZEROED)) std::memset(p, 0, cache->object_size);
  // Only a successful allocation counts, so that each one pairs with one decrement in kfree.
  if (p) ++live_blocks;
  return p;
}

void kfree(const void* block) {
  // Null is not counted because no allocation stands behind it; free ignores it as well.
  if (block) --live_blocks;
  std::free(const_cast<void*>(block));
}
}

size_t tavik::host::kmalloc_live_blocks() { return live_blocks; }

static void* host_memcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
static void* host_memset(void* d, int c, size_t n) { return std::memset(d, c, n); }

TAVIK_EXPORT(kmalloc_caches);
TAVIK_EXPORT(random_kmalloc_seed);
TAVIK_EXPORT(__kmalloc_cache_noprof);
TAVIK_EXPORT(kfree);
TAVIK_EXPORT_AS("memcpy", host_memcpy);
TAVIK_EXPORT_AS("memset", host_memset);
