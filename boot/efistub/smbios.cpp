#include "efistub/smbios.h"

#include "decompressor/lib.h"
#include "efistub/config_table.h"
#include "efistub/firmware.h"

namespace boot {

namespace {

constexpr u8 smbios_end_of_table = 127;
constexpr u32 entry_length_at = 0x05;
constexpr u32 intermediate_at = 0x10;
constexpr u32 intermediate_bytes = 15;
constexpr u32 table_length_at = 0x16;
constexpr u32 table_address_at = 0x18;

bool sums_to_zero(const u8 *bytes, u32 count) {
  u8 sum = 0;
  for (u32 i = 0; i < count; i++) sum = (u8)(sum + bytes[i]);
  return !sum;
}

template <class T>
T read_at(const u8 *p) {
  T value;
  memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

const smbios_header *smbios_record_by_type(u8 type) {
  void *smbios = nullptr;
  smbios_header *record;
  u16 handle = SMBIOS_HANDLE_PI_RESERVED;
  if (efi_error(firmware::locate_protocol(smbios_protocol_guid, &smbios)) || !smbios) return nullptr;
  if (efi_error(firmware::smbios_get_next(smbios, &handle, &type, &record))) return nullptr;
  return record;
}

const smbios_header *smbios_table_record_by_type(u8 type, const u8 **end) {
  auto *entry = static_cast<const u8 *>(stub_config_table_lookup(smbios_table_guid));
  if (!entry || bytes_differ(entry, "_SM_", 4) || bytes_differ(entry + intermediate_at, "_DMI_", 5)) return nullptr;
  if (!sums_to_zero(entry, entry[entry_length_at]) || !sums_to_zero(entry + intermediate_at, intermediate_bytes))
    return nullptr;

  const u8 *p = reinterpret_cast<const u8 *>((u64)read_at<u32>(entry + table_address_at));
  const u8 *table_end = p + read_at<u16>(entry + table_length_at);
  while (p + sizeof(smbios_header) < table_end) {
    auto *record = reinterpret_cast<const smbios_header *>(p);
    if (record->type == type) {
      *end = table_end;
      return record;
    }
    // A formatted part shorter than its head is a damaged table.
    if (record->type == smbios_end_of_table || record->length < sizeof(smbios_header)) return nullptr;
    p += record->length;
    while (p + 1 < table_end && (p[0] || p[1])) p++;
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
