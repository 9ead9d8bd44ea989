// Unaccepted memory is handed to the kernel mostly as it is: one bit per
// unit in a table that the kernel takes over, so that pages are accepted
// when first used rather than all at boot. Only what the bitmap cannot
// describe is accepted at once, and the decompressor accepts what the
// kernel's own image will occupy.
#include "efistub/unaccepted_memory.h"

#include "boot/globals.h"
#include "ccguest/accept_memory.h"
#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/stub_config_table.h"
#include "lib/lib.h"
#include "lib/phys.h"

namespace boot {

namespace {

// x86 physical addresses have at most 52 bits.
constexpr u64 PHYS_ADDRESS_END = 1ull << 52;
constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 MAX_TABLE_BITS = 0xffffffffull;

constexpr u64 min(u64 a, u64 b) { return a < b ? a : b; }
constexpr u64 max(u64 a, u64 b) { return a > b ? a : b; }

unaccepted_bitmap_table *table() { return static_cast<unaccepted_bitmap_table *>(unaccepted_table_ptr); }

// The table's span in bytes; a sound table's never wraps.
u64 table_span(const unaccepted_bitmap_table *t) { return t->bitmap_bytes * 8 * t->unit_bytes; }

// A loader's table may end its bitmap anywhere inside a word, so a word is
// touched whole only where the bits at hand cover it; elsewhere only the
// bytes that hold those bits are, and nothing past bitmap_bytes is reached.
void bitmap_change_run(u64 *bitmap, u32 first, u32 count, bool set) {
  auto *bytes = reinterpret_cast<u8 *>(bitmap);
  u64 pos = first, end = pos + count;
  while (pos < end) {
    if (pos % 64 == 0 && end - pos >= 64) {
      bitmap[pos / 64] = set ? ~0ull : 0;
      pos += 64;
      continue;
    }
    u64 bit = pos % 8, n = min(8 - bit, end - pos);
    u8 mask = static_cast<u8>(((1u << n) - 1) << bit);
    if (set) bytes[pos / 8] |= mask;
    else bytes[pos / 8] &= static_cast<u8>(~mask);
    pos += n;
  }
}

// Word i of the bitmap as far as bits below limit reach: a last word that
// ends past them is put together from the bytes that hold them, the rest
// read as zero.
u64 bitmap_word(const u64 *bitmap, u64 i, u64 limit) {
  if (limit >= (i + 1) * 64) return bitmap[i];
  const auto *bytes = reinterpret_cast<const u8 *>(bitmap) + i * 8;
  u64 word = 0, held = (limit - i * 64 + 7) / 8;
  for (u64 b = 0; b < held; b++) word |= static_cast<u64>(bytes[b]) << (8 * b);
  return word;
}

// The first bit at or after from and below limit that differs from skip
// (all ones to find a zero), reading no byte that holds only bits at or
// above limit.
u64 bitmap_find(const u64 *bitmap, u64 limit, u64 from, u64 skip) {
  if (from >= limit) return limit;
  u64 i = from / 64, last = (limit - 1) / 64;
  u64 word = (bitmap_word(bitmap, i, limit) ^ skip) & (~0ull << (from % 64));
  while (!word) {
    if (i == last) return limit;
    ++i;
    word = bitmap_word(bitmap, i, limit) ^ skip;
  }
  return min(i * 64 + __builtin_ctzll(word), limit);
}

}  // namespace

void bitmap_set_run(u64 *bitmap, u32 first, u32 count) { bitmap_change_run(bitmap, first, count, true); }
void bitmap_clear_run(u64 *bitmap, u32 first, u32 count) { bitmap_change_run(bitmap, first, count, false); }
u64 bitmap_next_set(const u64 *bitmap, u64 limit, u64 from) { return bitmap_find(bitmap, limit, from, 0); }
u64 bitmap_next_zero(const u64 *bitmap, u64 limit, u64 from) { return bitmap_find(bitmap, limit, from, ~0ull); }

bool unaccepted_table_sound(const unaccepted_bitmap_table *t) {
  u64 unit = t->unit_bytes;
  if (unit < PAGE_SIZE_4K || (unit & (unit - 1)) || t->base_address % unit) return false;
  if (t->bitmap_bytes > MAX_TABLE_BITS / 8) return false;
  return table_span(t) <= ~0ull - t->base_address;
}

efi_status setup_unaccepted_table(u32 descriptors, const memmap_record *map) {
  auto *found = static_cast<unaccepted_bitmap_table *>(stub_config_table_lookup(unaccepted_bitmap_table_guid));
  unaccepted_table_ptr = found;
  if (found) {
    if (found->version != UNACCEPTED_TABLE_VERSION) {
      unaccepted_table_ptr = nullptr;
      stub_message(STUB_LEVEL_ERROR "ERROR: Unknown version of unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    if (!unaccepted_table_sound(found)) {
      unaccepted_table_ptr = nullptr;
      stub_message(STUB_LEVEL_ERROR "ERROR: Invalid unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
  }

  // Memory beyond the physical address space is left out of the table's
  // extent (its recording accepts it at once), so a table always exists when
  // the map holds unaccepted memory, and its bit numbers fit 32 bits.
  u64 lowest = ~0ull, highest = 0;
  bool any = false;
  for (u32 i = 0; i < descriptors; i++) {
    u64 d = reinterpret_cast<u64>(map->descriptors) + i * map->descriptor_size;
    if (phys_read<u32>(d + offsetof(efi_memory_descriptor, Type)) != EfiUnacceptedMemoryType) continue;
    u64 start = phys_read<u64>(d + offsetof(efi_memory_descriptor, PhysicalStart));
    u64 end = start + efi_range_bytes(start, phys_read<u64>(d + offsetof(efi_memory_descriptor, NumberOfPages)));
    lowest = min(lowest, min(start, PHYS_ADDRESS_END));
    highest = max(highest, min(end, PHYS_ADDRESS_END));
    any = true;
  }
  if (!any) return EFI_SUCCESS;

  u64 base = lowest & ~(u64)(UNACCEPTED_UNIT - 1);
  // One bit per unit from base to the unit that holds the last byte, eight
  // to a byte, any remainder counting as one more byte.
  u64 units = highest > base ? (((highest - 1) | (UNACCEPTED_UNIT - 1)) - base) / UNACCEPTED_UNIT + 1 : 0;
  u64 bitmap_bytes = (units + 7) / 8;

  void *allocation = nullptr;
  efi_status status =
      firmware::allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_bitmap_table) + bitmap_bytes, &allocation);
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto *t = static_cast<unaccepted_bitmap_table *>(allocation);
  t->version = UNACCEPTED_TABLE_VERSION;
  t->unit_bytes = UNACCEPTED_UNIT;
  t->base_address = base;
  t->bitmap_bytes = bitmap_bytes;
  auto *bits = reinterpret_cast<u8 *>(t->bitmap);
  for (u64 i = 0; i < bitmap_bytes; i++) bits[i] = 0;

  status = firmware::install_configuration_table(unaccepted_bitmap_table_guid, t);
  if (efi_error(status)) {
    firmware::free_pool(t);
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  unaccepted_table_ptr = t;
  return EFI_SUCCESS;
}

void record_unaccepted_range(u64 start, u64 end) {
  unaccepted_bitmap_table *t = table();
  // Without a table (the first map held no unaccepted memory, the final one
  // does) nothing can be deferred.
  if (!t) {
    accept_memory_range(start, end);
    return;
  }
  u64 unit = t->unit_bytes, base = t->base_address, top = base + table_span(t);

  if (end - start < 2 * unit) {
    accept_memory_range(start, end);
    return;
  }
  if (start % unit) {
    u64 next = start - start % unit + unit;
    accept_memory_range(start, next);
    start = next;
  }
  if (end % unit) {
    u64 below = end - end % unit;
    accept_memory_range(below, end);
    end = below;
  }
  if (start < base) {
    accept_memory_range(start, min(base, end));
    start = base;
  }
  if (end < base) return;
  if (end > top) {
    accept_memory_range(max(start, top), end);
    end = max(start, min(end, top));
  }
  bitmap_set_run(t->bitmap, static_cast<u32>((start - base) / unit), static_cast<u32>((end - start) / unit));
}

void unaccepted_range_accept(u64 start, u64 size) {
  unaccepted_bitmap_table *t = table();
  if (!t) return;
  u64 unit = t->unit_bytes, base = t->base_address, span = table_span(t);
  u64 end = range_end(start, size);
  if (end < base) return;

  u64 first = (max(start, base) - base) / unit;
  u64 covered = min(end - base, span);
  u64 limit = covered / unit + (covered % unit ? 1 : 0);
  for (;;) {
    u64 a = bitmap_next_set(t->bitmap, limit, first);
    if (a >= limit) break;
    u64 b = bitmap_next_zero(t->bitmap, limit, a + 1);
    accept_memory_range(base + a * unit, base + b * unit);
    bitmap_clear_run(t->bitmap, static_cast<u32>(a), static_cast<u32>(b - a));
    first = b + 1;
  }
}

}  // namespace boot
