// Reading a TPM or confidential-computing measurement log in place: the
// length of an event in TCG 2 form, of the whole log, and of the events a
// final-events table holds. The log is the firmware's, so every length is
// checked before it is added or used to step.
#pragma once
#include "boot/types.h"

namespace boot {

// The length of a TCG 2 event, with the log's first event (the header
// event that names each algorithm's digest size); 0 when it cannot be
// established.
u32 tcg2_event_size(const u8 *event, const u8 *first);

// The bytes the kernel's table takes beyond the log: u32 log size, u32
// final-events size and u8 format before it (the log starts at offset 9),
// the record rounded to its 4-byte alignment.
constexpr u64 event_log_table_overhead = 12;

// The bytes from the log's start to the end of its last event, or
// no_event_log when no table can describe them (the last entry lies
// before the log, or the table would pass 4 GiB). A last-entry address of
// 0 is an empty log.
constexpr u64 no_event_log = ~0ull;
u64 event_log_bytes(u32 format, u64 location, u64 last_entry);

// The bytes of events in a final-events table (u64 version, u64 count,
// events from offset 16): the count's low half taken as a signed count,
// ending at the first event whose length is 0.
u32 final_events_bytes(const u8 *table, const u8 *first);

}  // namespace boot
