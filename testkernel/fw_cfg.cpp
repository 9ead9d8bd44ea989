// QEMU's firmware configuration device through its I/O ports: a 16-bit
// selector, then the item's bytes one at a time from the data port. The
// file directory (item 0x19) lists each file's size, selector and name,
// with numbers big-endian.
#include "fw_cfg.h"

using namespace boot;

namespace testkernel {
namespace {

constexpr u16 selector_port = 0x510;
constexpr u16 data_port = 0x511;
constexpr u16 signature_item = 0x0000;
constexpr u16 directory_item = 0x0019;
constexpr u32 name_bytes = 56;

void select(u16 item) { asm volatile("outw %w0, %w1" ::"a"(item), "Nd"(selector_port)); }
u8 next_byte() {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(data_port));
  return v;
}
u32 next_be(int bytes) {
  u32 v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | next_byte();
  return v;
}

bool name_is(const char *read, const char *name) {
  u32 i = 0;
  for (; i < name_bytes && name[i]; i++)
    if (read[i] != name[i]) return false;
  return i < name_bytes && read[i] == 0;
}

}  // namespace

bool fw_cfg_read_file(const char *name, char *buffer, u32 size) {
  if (!size) return false;
  select(signature_item);
  if (next_byte() != 'Q' || next_byte() != 'E' || next_byte() != 'M' || next_byte() != 'U') return false;
  select(directory_item);
  u32 files = next_be(4);
  for (u32 f = 0; f < files; f++) {
    u32 file_size = next_be(4);
    u16 item = static_cast<u16>(next_be(2));
    next_be(2);
    char read[name_bytes];
    for (u32 i = 0; i < name_bytes; i++) read[i] = static_cast<char>(next_byte());
    if (!name_is(read, name)) continue;
    select(item);
    u32 n = file_size < size - 1 ? file_size : size - 1;
    for (u32 i = 0; i < n; i++) buffer[i] = static_cast<char>(next_byte());
    buffer[n] = 0;
    return true;
  }
  return false;
}

}  // namespace testkernel
