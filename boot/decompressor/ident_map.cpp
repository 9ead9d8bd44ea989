// Builds the identity map the decompressor runs on, 2 MiB pages only, from a
// fixed pool of table pages: nothing here may allocate from the heap, since
// the page-fault handler calls in at any moment.
#include "decompressor/ident_map.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "ccguest/ghcb_protocol.h"
#include "lib/console.h"

namespace boot {

struct ident_map_config ident_map_config;
struct pgt_pool pgt_pool;
u64 top_level_table;
// Initialised data: 0 must hold before the copy, whose uninitialised data
// are whatever the memory held.
BOOT_PRE_COPY u8 ident_map_in_force;

namespace {

constexpr u64 TABLE_FLAGS_DEFAULT = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;

u64 *table_of(u64 entry) { return reinterpret_cast<u64 *>(entry & physical_address_mask & ~(PAGE_SIZE_4K - 1)); }

// The end of the chunk that starts at addr: the next multiple of size, or end
// when that comes first. Compared one below both, so an end of 0 (the top of
// the address space) is the largest end there is.
u64 chunk_end(u64 addr, u64 end, u64 size) {
  u64 boundary = (addr & ~(size - 1)) + size;
  return boundary - 1 < end - 1 ? boundary : end;
}

void fill_level2(const struct ident_map_config *c, u64 *table, u64 addr, u64 end) {
  addr &= ~(PAGE_SIZE_2M - 1);
  do {
    u64 &e = table[(addr >> 21) & 511];
    if (!(e & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL))) e = (addr - c->virt_offset) | c->leaf_flags;
    addr += PAGE_SIZE_2M;
  } while (addr != 0 && addr - 1 < end - 1);
}

u64 *new_table(const struct ident_map_config *c) { return static_cast<u64 *>(c->alloc_page(c->alloc_context)); }

int fill_level3(const struct ident_map_config *c, u64 *table, u64 addr, u64 end) {
  for (u64 next; addr != end; addr = next) {
    next = chunk_end(addr, end, PAGE_SIZE_1G);
    u64 &e = table[(addr >> 30) & 511];
    if (e & PTE_LARGE) continue;
    if (c->allow_1g_leaves && !(e & PTE_PRESENT) && !(addr & (PAGE_SIZE_1G - 1)) && !(next & (PAGE_SIZE_1G - 1))) {
      e = (addr - c->virt_offset) | c->leaf_flags;
      continue;
    }
    if (e & PTE_PRESENT) {
      fill_level2(c, table_of(e), addr, next);
      continue;
    }
    u64 *page = new_table(c);
    if (!page) return -12;
    fill_level2(c, page, addr, next);
    e = reinterpret_cast<u64>(page) | c->table_flags;
  }
  return 0;
}

int fill_level4(const struct ident_map_config *c, u64 *table, u64 addr, u64 end) {
  for (u64 next; addr != end; addr = next) {
    next = chunk_end(addr, end, 1ull << 39);
    u64 &e = table[(addr >> 39) & (level4_entries - 1)];
    int r;
    if (e & PTE_PRESENT) {
      r = fill_level3(c, table_of(e), addr, next);
    } else {
      u64 *page = new_table(c);
      if (!page) return -12;
      r = fill_level3(c, page, addr, next);
      if (r == 0) e = reinterpret_cast<u64>(page) | c->table_flags | PTE_UPPER_MARK;
    }
    if (r) return r;
  }
  return 0;
}

}  // namespace

int kernel_ident_mapping_init(struct ident_map_config *c, u64 *top, u64 pstart, u64 pend) {
  u64 addr = pstart + c->virt_offset;
  u64 end = pend + c->virt_offset;
  if (c->table_flags == 0) c->table_flags = encryption_mask | TABLE_FLAGS_DEFAULT;
  if (!(addr < end)) return 0;
  for (u64 next; addr != end; addr = next) {
    next = chunk_end(addr, end, 1ull << top_level_shift);
    u64 &e = top[(addr >> top_level_shift) & 511];
    int r;
    if (!five_level_paging) {
      // The top table is the level-4 table: its one entry is the whole "table".
      r = fill_level4(c, &e, addr, next);
    } else if (e & PTE_PRESENT) {
      r = fill_level4(c, table_of(e), addr, next);
    } else {
      u64 *page = new_table(c);
      if (!page) return -12;
      r = fill_level4(c, page, addr, next);
      if (r == 0) e = reinterpret_cast<u64>(page) | c->table_flags | PTE_UPPER_MARK;
    }
    if (r) return r;
  }
  return 0;
}

void *pgt_pool_take(void *context) {
  auto *pool = static_cast<struct pgt_pool *>(context);
  if (pool->pool_used >= pool->pool_size) return nullptr;
  u64 page = pool->pool_base + pool->pool_used;
  pool->pool_used += PAGE_SIZE_4K;
  return reinterpret_cast<void *>(page);
}

void ident_map_range(u64 start, u64 end) {
  start &= ~(PAGE_SIZE_2M - 1);
  end = ((end - 1) | (PAGE_SIZE_2M - 1)) + 1;
  if (!(start < end)) return;
  if (kernel_ident_mapping_init(&ident_map_config, reinterpret_cast<u64 *>(top_level_table), start, end))
    boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}

namespace {

// The level-2 entry that maps address, or null where a level above it is
// absent (the caller has already touched the address, so it is not).
u64 *level2_entry(u64 address) {
  u64 *table = reinterpret_cast<u64 *>(top_level_table);
  if (five_level_paging) {
    u64 e = table[(address >> 48) & 511];
    if (!(e & PTE_PRESENT)) return nullptr;
    table = table_of(e);
  }
  u64 e = table[(address >> 39) & 511];
  if (!(e & PTE_PRESENT)) return nullptr;
  e = table_of(e)[(address >> 30) & 511];
  if (!(e & PTE_PRESENT)) return nullptr;
  return &table_of(e)[(address >> 21) & 511];
}

}  // namespace

int page_attr_update(u64 address, u64 set, u64 clear) {
  // Touch it first: an unmapped address faults here and the handler maps it.
  (void)*reinterpret_cast<volatile u8 *>(address);

  u64 *l2 = level2_entry(address);
  if (!l2 || !(*l2 & PTE_PRESENT)) return -12;
  u64 *l1;
  if (*l2 & PTE_LARGE) {
    l1 = static_cast<u64 *>(ident_map_config.alloc_page(ident_map_config.alloc_context));
    if (!l1) return -12;
    u64 base = *l2 & physical_address_mask & ~(PAGE_SIZE_2M - 1);
    for (u64 i = 0; i < 512; i++) l1[i] = (base + i * PAGE_SIZE_4K) | (ident_map_config.leaf_flags & ~PTE_LARGE);
    *l2 = reinterpret_cast<u64>(l1) | ident_map_config.table_flags;
    cpu::write_cr3(top_level_table);
  } else {
    l1 = table_of(*l2);
  }

  u64 page = address & ~(PAGE_SIZE_4K - 1);
  if ((set | clear) & encryption_mask) {
    cpu::mfence();
    for (u64 line = page; line < page + PAGE_SIZE_4K; line += 64) cpu::clflush(reinterpret_cast<const void *>(line));
    if (clear) snp_make_page_shared(page);
  }
  u64 &e = l1[(address >> 12) & 511];
  e = (e | set) & ~clear;
  if (set & encryption_mask) snp_make_page_private(page);
  cpu::write_cr3(top_level_table);
  return 0;
}

int page_enc_clear(u64 address) { return page_attr_update(address, 0, encryption_mask); }
int page_enc_set(u64 address) { return page_attr_update(address, encryption_mask, 0); }
int page_present_clear(u64 address) { return page_attr_update(address, 0, PTE_PRESENT); }

}  // namespace boot
