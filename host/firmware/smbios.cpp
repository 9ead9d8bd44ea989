// GetNext walks the structures in order from handle 0xFFFE, optionally only
// those of one type, and answers EFI_NOT_FOUND past the last.
#include "firmware/smbios.h"

#include <cstring>

#include "boot/little_endian.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// The order of records is the order GetNext reports; they are not sorted by handle.
struct fake_smbios {
  std::vector<smbios_header *> records;
};

// The protocol must stay the first member: get_next receives a pointer to it and casts that to the
// whole structure to reach owner.
struct interface {
  efi_smbios_protocol protocol;
  fake_smbios *owner;
};

EFI_ABI efi_status get_next(efi_smbios_protocol *self, u16 *handle, u8 *type, smbios_header **record,
                            efi_handle *producer) {
  if (auto s = fake_firmware::current().enter("Smbios.GetNext")) return *s;
  fake_smbios &sm = *reinterpret_cast<interface *>(self)->owner;
  if (!handle || !record) return EFI_INVALID_PARAMETER;
  size_t i = 0;
  // A handle other than the reserved one names the structure returned last, so the walk resumes
  // just after it. With handles 0x0100 and 0x0200, passing 0x0100 yields 0x0200.
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (i < sm.records.size() && sm.records[i]->handle != *handle) i++;
    // An unknown handle fails with *handle unchanged, whereas running off the end below resets it,
    // so that the next call starts over.
    if (i == sm.records.size()) return EFI_NOT_FOUND;
    i++;
  }
  for (; i < sm.records.size(); i++) {
    // The filter applies only from here on; the starting handle may belong to a structure of
    // another type.
    if (type && sm.records[i]->type != *type) continue;
    *handle = sm.records[i]->handle;
    *record = sm.records[i];
    if (producer) *producer = nullptr;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

// Returns the byte that brings the sum to zero modulo 256: a sum of 0xf0 gives 0x10. Both callers'
// ranges include the checksum byte itself, which must therefore be zero beforehand.
u8 checksum_for(const u8 *bytes, unsigned count) {
  u8 sum = 0;
  for (unsigned i = 0; i < count; i++) sum = (u8)(sum + bytes[i]);
  return (u8)-sum;
}

}  // namespace

std::vector<u8> smbios_structure(u8 type, u16 handle, const std::vector<u8> &formatted,
                                 const std::vector<std::string> &strings) {
  // The length byte covers the 4-byte header and the formatted area but not the strings, so
  // formatted can hold at most 251 bytes.
  std::vector<u8> s{type, (u8)(4 + formatted.size()), (u8)handle, (u8)(handle >> 8)};
  s.insert(s.end(), formatted.begin(), formatted.end());
  for (const auto &text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // The string area ends in two zeros even when empty. One string "A" gives 41 00 00, and no
  // strings give 00 00.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<u8> smbios_system_information(const std::string &product) {
  // Manufacturer 1, product 2, version and serial number absent, a UUID,
  // wake-up type, SKU and family absent (the 2.4 layout, 0x1b bytes).
  std::vector<u8> formatted(0x1b - 4, 0);
  // These are 1-based positions in the string list passed below; 0 means no string. Index 0 here
  // is offset 4 of the structure.
  formatted[0] = 1;
  formatted[1] = 2;
  return smbios_structure(1, 0x0100, formatted, {"Tavik Test Machines", product});
}

void add_smbios_protocol(fake_firmware &fw, const std::vector<std::vector<u8>> &structures) {
  fake_smbios &sm = fw.keep<fake_smbios>();
  for (const auto &s : structures) {
    sm.records.push_back(static_cast<smbios_header *>(fw.firmware_copy(s)));
  }
  auto *iface = fw.make<interface>();
  iface->protocol.GetNext = get_next;
  iface->protocol.MajorVersion = 2;
  iface->protocol.MinorVersion = 8;
  iface->owner = &sm;
  fw.install(fw.new_handle(), smbios_protocol_guid, iface);
}

fake_smbios_table add_smbios_table(fake_firmware &fw, const std::vector<std::vector<u8>> &structures,
                                   bool end_marker) {
  std::vector<u8> table;
  for (const auto &s : structures) table.insert(table.end(), s.begin(), s.end());
  if (end_marker) {
    // Type 127 marks the end of the table; with nothing in it, it takes six bytes: the header and
    // two zeros.
    auto end = smbios_structure(127, 0xfeff, {}, {});
    table.insert(table.end(), end.begin(), end.end());
  }
  fake_smbios_table t{static_cast<u8 *>(fw.firmware_memory(0x20)), static_cast<u8 *>(fw.firmware_copy(table)),
                      (u16)table.size()};
  u8 *e = t.entry;
  std::memcpy(e, "_SM_", 4);
  e[5] = 0x1f;
  e[6] = 2, e[7] = 8;
  std::memcpy(e + 0x10, "_DMI_", 5);
  store_le<u16>(e + 0x16, t.length);
  // The field is 32 bits wide, so the table has to lie below 4 GiB for its address to survive the
  // cast.
  store_le<u32>(e + 0x18, (u32)(u64)t.table);
  // The end marker counts as a structure: two structures plus the marker store 3.
  store_le<u16>(e + 0x1c, (u16)(structures.size() + end_marker));
  e[0x1e] = 0x28;
  // This checksum must come first, because its byte lies inside the range the one at offset 4
  // sums. Any later write to the entry would invalidate both.
  e[0x15] = checksum_for(e + 0x10, 15);
  e[4] = checksum_for(e, 0x1f);
  fw.set_config_table(smbios_table_guid, e);
  return t;
}

}  // namespace boot::host
