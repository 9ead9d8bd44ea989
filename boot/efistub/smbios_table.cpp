// The structure table of the SMBIOS 32-bit entry point. It reads only memory
// the firmware left, so the test kernel runs it too, after boot services.
#include "efistub/smbios.h"
#include "lib/phys.h"

namespace boot {

namespace {

constexpr u8 smbios_end_of_table = 127;
constexpr u32 entry_length_at = 0x05;
constexpr u32 intermediate_at = 0x10;
constexpr u32 intermediate_bytes = 15;
constexpr u32 table_length_at = 0x16;
constexpr u32 table_address_at = 0x18;
// The entry point's fields end here; the length byte may say more, never less.
constexpr u32 entry_point_bytes = 0x1f;

}  // namespace

const smbios_header *smbios_table_record_by_type(u64 entry, u8 type, const u8 **end) {
  if (!entry || !phys_bytes_equal(entry, (const u8 *)"_SM_", 4)) return nullptr;
  // An entry point shorter than its own fields would have them read from
  // whatever follows it.
  if (phys_read<u8>(entry + entry_length_at) < entry_point_bytes) return nullptr;
  if (!phys_bytes_equal(entry + intermediate_at, (const u8 *)"_DMI_", 5)) return nullptr;
  if (phys_byte_sum(entry, phys_read<u8>(entry + entry_length_at)) ||
      phys_byte_sum(entry + intermediate_at, intermediate_bytes))
    return nullptr;

  u64 p = phys_read<u32>(entry + table_address_at);
  u64 table_end = p + phys_read<u16>(entry + table_length_at);
  while (p + sizeof(smbios_header) < table_end) {
    u8 record_type = phys_read<u8>(p), length = phys_read<u8>(p + 1);
    if (record_type == type) {
      *end = phys_to_virt(table_end);
      return reinterpret_cast<const smbios_header *>(phys_to_virt(p));
    }
    // A formatted part shorter than its head is a damaged table.
    if (record_type == smbios_end_of_table || length < sizeof(smbios_header)) return nullptr;
    p += length;
    while (p + 1 < table_end && (phys_read<u8>(p) || phys_read<u8>(p + 1))) p++;
    p += 2;
  }
  return nullptr;
}

const char *smbios_string(const smbios_header *record, const u8 *number, const u8 *end) {
  if (!record) return nullptr;
  auto *strings = reinterpret_cast<const u8 *>(record) + record->length;
  if (number < reinterpret_cast<const u8 *>(record) || number >= strings || strings >= end) return nullptr;
  const u8 *p = strings;
  for (u8 n = *number; n > 1; n--) {
    while (p < end && *p) p++;
    if (++p >= end || !*p) return nullptr;
  }
  for (const u8 *q = p; q < end; q++)
    if (!*q) return reinterpret_cast<const char *>(p);
  return nullptr;
}

}  // namespace boot
