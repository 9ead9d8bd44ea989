// Walking the block's setup_data chain. Each record's next link is read only
// after the visitor has seen the record, so a visitor may map it first. A
// chain that loops back on itself is cut off after SETUP_DATA_MAX_RECORDS.
#pragma once
#include "boot/boot_params.h"
#include "lib/phys.h"

namespace boot {

// visit(record's physical address) returns false to stop the walk.
template <class Visit>
inline void setup_data_walk(const boot_params *bp, Visit visit) {
  u32 walked = 0;
  for (u64 rec = bp->hdr.setup_data; rec && walked < SETUP_DATA_MAX_RECORDS; rec = phys_read<u64>(rec), walked++)
    if (!visit(rec)) return;
}

// The payload of the chain's first record of the given type, read as a T;
// null when there is none, or when that record's len is too short for a T
// (a later record of the type is not looked at either way).
template <class T>
inline const T *setup_data_first_payload(const boot_params *bp, u32 type) {
  const T *payload = nullptr;
  setup_data_walk(bp, [&](u64 rec) {
    const auto *sd = reinterpret_cast<const setup_data *>(phys_to_virt(rec));
    if (sd->type != type) return true;
    payload = setup_data_payload<T>(sd);
    return false;
  });
  return payload;
}

// The memory each record takes, and the memory an indirect record names:
// visit(start, size, indirect) returns false to stop the walk. A record's
// size is its header and its len, read as the loader wrote it.
template <class Visit>
inline void setup_data_ranges_walk(const boot_params *bp, Visit visit) {
  setup_data_walk(bp, [&](u64 rec) {
    const auto *sd = reinterpret_cast<const setup_data *>(phys_to_virt(rec));
    if (!visit(rec, sizeof(setup_data) + u64{sd->len}, false)) return false;
    const setup_indirect *ind = setup_data_indirect(sd);
    return !ind || visit(ind->addr, ind->len, true);
  });
}

// The chain's last record, 0 when it is empty. Records are linked after it
// with setup_data_link, one after another, so they keep the order they are
// made in.
inline u64 setup_data_last(const boot_params *bp) {
  u64 last = 0;
  setup_data_walk(bp, [&](u64 rec) {
    last = rec;
    return true;
  });
  return last;
}

// Links a record (its next already 0) after last, or as the head.
inline void setup_data_link(boot_params *bp, u64 last, u64 record) {
  if (last) reinterpret_cast<setup_data *>(last)->next = record;
  else bp->hdr.setup_data = record;
}

}  // namespace boot
