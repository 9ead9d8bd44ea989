// Page allocation and the memory map under boot services.
#pragma once
#include "boot/efi.h"

namespace boot {

// The firmware's map in a new record; installed, it becomes the boot
// memory-map table (EfiACPIReclaimMemory pool, never released), otherwise
// the caller releases it with FreePool.
efi_status fetch_memory_map(memmap_record **map, bool install);
// The map (again) into the record's own buffer, an installed record staying
// installed; EFI_LOAD_ERROR when it cannot be walked: a map larger than the
// buffer, or a stride shorter than a descriptor. Every fetch goes through
// it, the retry before a second ExitBootServices too.
efi_status refetch_memory_map(memmap_record *map);

// ceil(size / 4096) pages of EfiLoaderData wholly at or below highest (and
// below 4 GiB on 32-bit firmware).
efi_status alloc_pages_below(u64 size, u64 *address, u64 highest);
// The pages that hold size bytes, counted without the wrap a rounded-up
// size would have near 2^64.
constexpr u64 pages_of(u64 size) { return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0); }
void free_pages_range(u64 size, u64 address);

// size bytes of `memory_type` at a slot chosen by `random` (its low 32 bits)
// among all alignment-aligned places in conventional memory between lowest
// and highest; more-reliable memory is preferred when it has room.
efi_status random_alloc_pages(u64 size, u64 alignment, u64 *address, u64 random, u32 memory_type, u64 lowest,
                              u64 highest);

}  // namespace boot
