// Kernel memory.
#pragma once
#include "tavik/types.h"

#define ALLOC_ZEROED 0x100u
#define ALLOC_ATOMIC 0x820u
#define ALLOC_MAY_SLEEP 0xcc0u

// Rows: allocation kinds chosen through random_kmalloc_seed; columns: size
// classes of 2^column bytes (column 3 = 8 bytes ... column 13 = 8 KiB).
#define KMALLOC_ROWS 16
#define KMALLOC_COLUMNS 14
#define KMALLOC_MAX_SIZE (1u << (KMALLOC_COLUMNS - 1))

struct kmalloc_cache;

extern "C" {
extern struct kmalloc_cache* kmalloc_caches[KMALLOC_ROWS][KMALLOC_COLUMNS];
extern unsigned long random_kmalloc_seed;
void* __kmalloc_cache_noprof(struct kmalloc_cache* cache, alloc_flags flags, size_t size);
void kfree(const void* block);
void* memcpy(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
}

static inline unsigned kmalloc_column(size_t size) {
  unsigned c = 3;
  while ((1ul << c) < size) ++c;
  return c;
}

// The row is picked from the seed and the caller's address so that objects of
// different call sites do not share a cache.
static inline __attribute__((always_inline)) void* kmalloc(size_t size, alloc_flags flags) {
  if (size == 0 || size > KMALLOC_MAX_SIZE) return 0;
  unsigned long site = (unsigned long)__builtin_return_address(0);
  unsigned row = (unsigned)(((site ^ random_kmalloc_seed) * 0x9e3779b97f4a7c15ul) >> 60) % KMALLOC_ROWS;
  return __kmalloc_cache_noprof(kmalloc_caches[row][kmalloc_column(size)], flags, size);
}
static inline __attribute__((always_inline)) void* kzalloc(size_t size, alloc_flags flags) {
  return kmalloc(size, flags | ALLOC_ZEROED);
}
