// The decompressor's identity-mapped page tables: the builder, the page pool
// that feeds it, and the one-page attribute change.
#pragma once
#include "boot/types.h"

namespace boot {

// Page-table entry bits the builder sets or tests.
constexpr u64 PTE_PRESENT = 1ull << 0;
constexpr u64 PTE_WRITABLE = 1ull << 1;
constexpr u64 PTE_ACCESSED = 1ull << 5;
constexpr u64 PTE_DIRTY = 1ull << 6;
constexpr u64 PTE_LARGE = 1ull << 7;
constexpr u64 PTE_GLOBAL = 1ull << 8;
// Ignored by the processor; marks the upper-level entries this builder made.
constexpr u64 PTE_UPPER_MARK = 1ull << 58;

constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 PAGE_SIZE_2M = 0x200000;
constexpr u64 PAGE_SIZE_1G = 0x40000000;

// Named as the builder's callers know it; the one instance below shares the
// name, so the type is written `struct ident_map_config` where both are seen.
struct ident_map_config {
  void *(*alloc_page)(void *context);
  void (*release_page)(void *page, void *context);
  void *alloc_context;
  u64 leaf_flags;
  u64 virt_offset;
  u8 allow_1g_leaves;
  u64 table_flags;
};

struct pgt_pool {
  u64 pool_base;
  u64 pool_size;
  u64 pool_used;
};

BOOT_ASM_VISIBLE struct ident_map_config ident_map_config;
BOOT_ASM_VISIBLE struct pgt_pool pgt_pool;
BOOT_ASM_VISIBLE u64 top_level_table;
// Whether the tables in CR3 are top_level_table's, so that what the builder
// adds takes effect: set by the identity-map set-up. Until then the tables
// in force are the loader's (or the 32-bit entry's), which nothing here adds
// to, and a page fault cannot be cured.
BOOT_ASM_VISIBLE u8 ident_map_in_force;

int kernel_ident_mapping_init(struct ident_map_config *config, u64 *top, u64 pstart, u64 pend);
void *pgt_pool_take(void *pool);
void ident_map_range(u64 start, u64 end);

int page_attr_update(u64 address, u64 set, u64 clear);
int page_enc_clear(u64 address);
int page_enc_set(u64 address);
int page_present_clear(u64 address);

}  // namespace boot
