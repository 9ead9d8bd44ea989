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

void machine_select(u16 item) { asm volatile("outw %w0, %w1" ::"a"(item), "Nd"(selector_port)); }
u8 machine_next_byte() {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(data_port));
  return v;
}

u32 next_be(const fw_cfg_ports &ports, int bytes) {
  u32 v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | ports.next_byte();
  return v;
}

bool name_is(const char *read, const char *name) {
  u32 i = 0;
  for (; i < name_bytes && name[i]; i++)
    if (read[i] != name[i]) return false;
  return i < name_bytes && read[i] == 0;
}

}  // namespace

const fw_cfg_ports fw_cfg_machine = {machine_select, machine_next_byte};

bool fw_cfg_read_file(const fw_cfg_ports &ports, const char *name, char *buffer, u32 size) {
  if (!size) return false;
  ports.select(signature_item);
  for (const char *c = "QEMU"; *c; c++)
    if (ports.next_byte() != *c) return false;
  ports.select(directory_item);
  // The count is the device's word: up to 2^32 - 1 entries of 64 bytes
  // would be read one port access at a time, which is no end at all.
  u32 files = next_be(ports, 4);
  if (files > FW_CFG_FILES_MAX) return false;
  for (u32 f = 0; f < files; f++) {
    u32 file_size = next_be(ports, 4);
    u16 item = static_cast<u16>(next_be(ports, 2));
    next_be(ports, 2);
    char read[name_bytes];
    for (u32 i = 0; i < name_bytes; i++) read[i] = static_cast<char>(ports.next_byte());
    if (!name_is(read, name)) continue;
    ports.select(item);
    u32 n = file_size < size - 1 ? file_size : size - 1;
    for (u32 i = 0; i < n; i++) buffer[i] = static_cast<char>(ports.next_byte());
    buffer[n] = 0;
    return true;
  }
  return false;
}

}  // namespace testkernel
