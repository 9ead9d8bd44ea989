// EFI_TCG2_PROTOCOL: GetEventLog and HashLogExtendEvent over the TPM's log.
#include <cstring>

#include "boot/little_endian.h"
#include "firmware/measurement.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

struct interface {
  efi_tcg2_protocol protocol;
  fake_tcg2 *owner;
};

constexpr u64 flags_known = 0x1 | 0x10;  // EFI_TCG2_EXTEND_ONLY, PE_COFF_IMAGE

EFI_ABI efi_status get_event_log(efi_tcg2_protocol *self, u32 format, efi_physical_address *location,
                                 efi_physical_address *last_entry, u8 *truncated) {
  if (auto s = fake_firmware::current().enter("Tcg2.GetEventLog")) return *s;
  return reinterpret_cast<interface *>(self)->owner->log.get(format, location, last_entry, truncated);
}

EFI_ABI efi_status hash_log_extend_event(efi_tcg2_protocol *self, u64 flags, efi_physical_address data, u64 size,
                                         const void *event) {
  if (auto s = fake_firmware::current().enter("Tcg2.HashLogExtendEvent")) return *s;
  fake_tcg2 &t = *reinterpret_cast<interface *>(self)->owner;
  if (flags & ~flags_known || !event || (!data && size)) return EFI_INVALID_PARAMETER;
  u32 pcr, type, event_size;
  const u8 *event_data;
  if (efi_status s = read_event_record(event, &pcr, &type, &event_data, &event_size)) return s;
  if (pcr > 23) return EFI_INVALID_PARAMETER;
  const u8 *bytes = reinterpret_cast<const u8 *>(data);
  t.handed.push_back({std::vector<u8>((const u8 *)event, (const u8 *)event + load_le<u32>((const u8 *)event)),
                      std::vector<u8>(bytes, bytes + size)});
  t.log.measure(pcr, type, bytes, size, event_data, event_size);
  return EFI_SUCCESS;
}

}  // namespace

efi_status read_event_record(const void *record, u32 *index, u32 *type, const u8 **event_data, u32 *event_size) {
  const u8 *r = static_cast<const u8 *>(record);
  u32 size = load_le<u32>(r), header_size = load_le<u32>(r + 4);
  if (header_size != 14 || load_le<u16>(r + 8) != 1 || size < 4 + header_size) return EFI_INVALID_PARAMETER;
  *index = load_le<u32>(r + 10);
  *type = load_le<u32>(r + 14);
  *event_data = r + 4 + header_size;
  *event_size = size - 4 - header_size;
  return EFI_SUCCESS;
}

fake_tcg2 &add_tcg2(fake_firmware &fw, u32 format, std::vector<u16> banks) {
  fake_tcg2 &t = fw.keep<fake_tcg2>(fw, format, std::move(banks));
  auto *iface = fw.make<interface>();
  iface->protocol.GetEventLog = get_event_log;
  iface->protocol.HashLogExtendEvent = hash_log_extend_event;
  iface->owner = &t;
  fw.install(fw.new_handle(), tcg2_protocol_guid, iface);
  return t;
}

}  // namespace boot::host
