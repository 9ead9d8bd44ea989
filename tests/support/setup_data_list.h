// Appending records to a block's setup_data list in fake physical memory,
// and reading the list back.
#pragma once
#include <cstddef>
#include <cstring>
#include <vector>

#include "boot/boot_params.h"
#include "lib/setup_data_walk.h"
#include "phys_arena.h"

namespace boot::test {

// Links the record at `rec` to the end of the block's chain.
inline void link_setup_data(boot_params *bp, u64 rec) {
  u64 link = (u64)bp + offsetof(boot_params, hdr) + offsetof(setup_header, setup_data);
  for (u64 next; std::memcpy(&next, (void *)link, 8), next;) link = next;  // next is a record's first field
  std::memcpy((void *)link, &rec, 8);
}

// The record's len declares `len` bytes, which may be fewer than the payload
// written after its header: the rest is there for a reader that goes past
// the record's end to find.
inline u64 append_setup_data(boot_params *bp, phys_arena &mem, u32 type, const std::vector<u8> &payload, u32 len) {
  u64 rec = mem.alloc(16 + payload.size(), 8);
  std::memcpy((void *)(rec + 8), &type, 4);
  std::memcpy((void *)(rec + 12), &len, 4);
  if (!payload.empty()) std::memcpy((void *)(rec + 16), payload.data(), payload.size());
  link_setup_data(bp, rec);
  return rec;
}

inline u64 append_setup_data(boot_params *bp, phys_arena &mem, u32 type, const std::vector<u8> &payload) {
  return append_setup_data(bp, mem, type, payload, (u32)payload.size());
}

// The records of the chain, in order.
inline std::vector<u64> setup_data_records(const boot_params *bp) {
  std::vector<u64> out;
  setup_data_walk(bp, [&](u64 rec) {
    out.push_back(rec);
    return true;
  });
  return out;
}

}  // namespace boot::test
