// libFuzzer target over the walks the stub makes over outside input while it
// loads the initial RAM disk and copies the measurement log: the "initrd="
// scan of the load options, the name of a file-path node, the sizes of TCG 2
// events, of a log and of a final-events table. The first byte picks the
// walk; the rest is its input.
//
// A log's events say how far they reach, and the walks read as far as they
// say (a firmware's log and final-events table have no other bound), so the
// input lies at the start of a zero-filled mapping as large as a walk of
// 32-bit sizes can reach: what is checked is that every walk ends, never
// wraps and keeps to its limits.
#include <sys/mman.h>

#include <cstring>

#include "efistub/event_log_walk.h"
#include "efistub/initrd_names.h"

using namespace boot;

namespace {

constexpr size_t arena_bytes = (4ull << 30) + (16 << 20);
u8 *arena;

void option_scan(const u8 *data, size_t size) {
  u64 count = size / 2;
  std::memcpy(arena, data, count * 2);
  const efi_char16 *options = reinterpret_cast<const efi_char16 *>(arena);
  efi_char16 name[file_name_units + 1];
  name[file_name_units] = 0x5a5a;
  u64 at = 0;
  while (true) {
    u64 before = at;
    bool found = next_option_file(options, count, &at, u"initrd=", 7, name);
    if (at > count || (found && at <= before)) __builtin_trap();
    if (!found) break;
    u32 n = 0;
    while (n < file_name_units && name[n]) n++;
    if (n >= file_name_units || name[file_name_units] != 0x5a5a) __builtin_trap();
  }
}

void node_name(const u8 *data, size_t size) {
  if (size < 4) return;
  std::memcpy(arena, data, size);
  efi_char16 name[file_name_units + 1];
  name[file_name_units] = 0x5a5a;
  u8 type, subtype;
  if (file_path_node_name(arena, name, &type, &subtype) == EFI_SUCCESS) {
    u32 n = 0;
    while (n < file_name_units && name[n]) n++;
    if (n == file_name_units) __builtin_trap();
  }
  if (name[file_name_units] != 0x5a5a) __builtin_trap();
}

// Input: u8 format, u16 offset of the last event, u16 offset of a final-events
// table, then the log.
void event_log(const u8 *data, size_t size) {
  if (size < 5) return;
  u32 format = data[0] & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  u64 last = (data[1] | data[2] << 8), final_at = (data[3] | data[4] << 8);
  data += 5;
  size -= 5;
  std::memcpy(arena, data, size);
  u64 location = (u64)arena;
  u64 bytes = event_log_bytes(format, location, last < size ? location + last : 0);
  if (bytes != no_event_log && bytes > 0xffffffffull - 12) __builtin_trap();
  if (final_at < size) final_events_bytes(arena + final_at, arena);
  for (u64 at = 0; at < size; at += 4) tcg2_event_size(arena + at, arena);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (!arena) {
    void *p = mmap(nullptr, arena_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) __builtin_trap();
    arena = static_cast<u8 *>(p);
  }
  if (!size) return 0;
  u8 walk = data[0] % 3;
  data++;
  size--;
  if (size > 0x10000) return 0;
  if (walk == 0) option_scan(data, size);
  if (walk == 1) node_name(data, size);
  if (walk == 2) event_log(data, size);
  std::memset(arena, 0, size + 8);
  return 0;
}
