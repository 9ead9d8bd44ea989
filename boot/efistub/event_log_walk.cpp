#include "efistub/event_log_walk.h"

#include "boot/efi.h"
#include "boot/little_endian.h"
#include "lib/lib.h"

namespace boot {

namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr u32 tcg_pcr_event_data = 32;  // a TCG 1.2 event: index, type, SHA-1 digest, size, data
constexpr u32 header_algorithm_count = 56, header_algorithms = 60;
constexpr char header_signature[16] = "Spec ID Event03";

// Twice the hash algorithms the TCG registry defines: a log that claims more
// is not one a TPM wrote, and each event's walk costs this many steps.
constexpr u32 header_algorithms_max = 16;

// The number of algorithms the log's header event names, or 0 when the first
// event is not one; the list must lie inside the event's own data.
u32 header_algorithms_in(const u8 *first) {
  static const u8 zero_digest[20] = {};
  if (load_le<u32>(first) != 0 || load_le<u32>(first + 4) != EV_NO_ACTION) return 0;
  if (bytes_differ(first + 8, zero_digest, 20) || bytes_differ(first + 32, header_signature, 16)) return 0;
  u32 count = load_le<u32>(first + header_algorithm_count);
  u64 data_bytes = load_le<u32>(first + 28);
  u64 list_end = header_algorithms - tcg_pcr_event_data + 4ull * count;
  return list_end <= data_bytes && count <= header_algorithms_max ? count : 0;
}

}  // namespace

u32 tcg2_event_size(const u8 *event, const u8 *first) {
  u32 count = header_algorithms_in(first);
  if (!count || load_le<u32>(event + 8) != count) return 0;
  u64 at = 12;
  for (u32 i = 0; i < count; i++) {
    u16 algorithm = load_le<u16>(event + at);
    at += 2;
    u32 j = 0;
    while (j < count && load_le<u16>(first + header_algorithms + 4 * j) != algorithm) j++;
    if (j == count) return 0;
    at += load_le<u16>(first + header_algorithms + 4 * j + 2);
  }
  u32 event_size = load_le<u32>(event + at);
  at += 4;
  if (!event_size && !load_le<u32>(event + 4)) return 0;
  u64 length = at + event_size;
  return length <= 0xffffffff ? (u32)length : 0;
}

u64 event_log_bytes(u32 format, u64 location, u64 last_entry) {
  if (!last_entry) return 0;
  if (last_entry < location) return no_event_log;
  const u8 *last = reinterpret_cast<const u8 *>(last_entry);
  u64 last_bytes = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                       ? tcg_pcr_event_data + (u64)load_le<u32>(last + 28)
                       : tcg2_event_size(last, reinterpret_cast<const u8 *>(location));
  u64 before = last_entry - location;
  if (before > 0xffffffff - event_log_table_overhead || last_bytes > 0xffffffff - event_log_table_overhead - before)
    return no_event_log;
  return before + last_bytes;
}

u32 final_events_bytes(const u8 *table, const u8 *first) {
  s32 count = (s32)load_le<u32>(table + 8);
  u64 bytes = 0;
  for (; count > 0; count--) {
    u32 length = tcg2_event_size(table + 16 + bytes, first);
    if (!length || bytes + length > 0xffffffff) break;
    bytes += length;
  }
  return (u32)bytes;
}

}  // namespace boot
