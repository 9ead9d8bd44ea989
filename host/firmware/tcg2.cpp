// EFI_TCG2_PROTOCOL: GetEventLog and HashLogExtendEvent over the TPM's log.
#include <cstring>

#include "boot/little_endian.h"
#include "firmware/measurement.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// The protocol has to stay the first member: callers hand back a pointer to it as self, and the
// callbacks cast that pointer to the whole interface to reach owner.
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
  if (flags & ~flags_known) return EFI_INVALID_PARAMETER;
  return hash_log_extend(t.log, t.handed, data, size, event, 0, 23);
}

}  // namespace

efi_status hash_log_extend(fake_event_log &log, std::vector<handed_event> &handed, u64 data, u64 size,
                           const void *event, u32 first, u32 last) {
  // A null data pointer is accepted only together with size 0, which measures an empty range.
  if (!event || (!data && size)) return EFI_INVALID_PARAMETER;
  const u8 *r = static_cast<const u8 *>(event);
  u32 record_size = load_le<u32>(r), header_size = load_le<u32>(r + 4);
  // The packed event holds its total size at offset 0, header size at 4, header version at 8,
  // register index at 10 and event type at 14. With the 14-byte header the event data starts at 4
  // + 14 = 18, so a record size of 20 leaves 2 bytes of it; below 18 the subtraction passed to
  // measure would wrap.
  if (header_size != 14 || load_le<u16>(r + 8) != 1 || record_size < 4 + header_size) return EFI_INVALID_PARAMETER;
  u32 index = load_le<u32>(r + 10);
  if (index < first || index > last) return EFI_INVALID_PARAMETER;
  const u8 *bytes = reinterpret_cast<const u8 *>(data);
  // Both buffers are copied, so the entry outlives the caller's memory. Calls refused above leave
  // no entry.
  handed.push_back({std::vector<u8>(r, r + record_size), std::vector<u8>(bytes, bytes + size)});
  log.measure(index, load_le<u32>(r + 14), bytes, size, r + 4 + header_size, record_size - 4 - header_size);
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
