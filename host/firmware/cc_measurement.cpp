// EFI_CC_MEASUREMENT_PROTOCOL: the registers of a confidential guest,
// MapPcrToMrIndex from the PC Client PCR numbers, and the log.
#include <cstring>

#include "boot/little_endian.h"
#include "firmware/measurement.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// The protocol comes first so that a member can cast its self pointer to this struct and find the
// record behind it.
struct interface {
  efi_cc_measurement_protocol protocol;
  fake_cc_measurement *owner;
};

// The count includes register 0, so the highest index is 4, which hash_log_extend_event passes on
// as the upper bound.
constexpr u32 measurement_registers = 5;  // MRTD, RTMR 0 to 3

// Several PCRs share one register: PCR 7 answers 1, PCR 4 answers 2 and PCR 8 answers 3. From PCR
// 16 up the call is refused and *mr_index keeps its old value.
EFI_ABI efi_status map_pcr_to_mr_index(efi_cc_measurement_protocol *, u32 pcr, u32 *mr_index) {
  if (auto s = fake_firmware::current().enter("CcMeasurement.MapPcrToMrIndex")) return *s;
  if (!mr_index) return EFI_INVALID_PARAMETER;
  if (pcr == 0 || pcr == 1 || pcr == 7)
    *mr_index = 1;
  else if (pcr >= 2 && pcr <= 6)
    *mr_index = 2;
  else if (pcr >= 8 && pcr <= 15)
    *mr_index = 3;
  else
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_ABI efi_status get_event_log(efi_cc_measurement_protocol *self, u32 format, efi_physical_address *location,
                                 efi_physical_address *last_entry, u8 *truncated) {
  if (auto s = fake_firmware::current().enter("CcMeasurement.GetEventLog")) return *s;
  // The log itself judges the format and fills the outputs, so this member only finds the right
  // record.
  return reinterpret_cast<interface *>(self)->owner->log.get(format, location, last_entry, truncated);
}

EFI_ABI efi_status hash_log_extend_event(efi_cc_measurement_protocol *self, u64 flags, efi_physical_address data,
                                         u64 size, const void *event) {
  if (auto s = fake_firmware::current().enter("CcMeasurement.HashLogExtendEvent")) return *s;
  fake_cc_measurement &c = *reinterpret_cast<interface *>(self)->owner;
  // A flag bit other than 0x10 is refused before anything is hashed or logged.
  if (flags & ~0x10ull) return EFI_INVALID_PARAMETER;
  // MRTD (register 0) measures the initial image only.
  return hash_log_extend(c.log, c.handed, data, size, event, 1, measurement_registers - 1);
}

}  // namespace

// The record hangs off the interface rather than a global, so each added instance answers from its
// own log.
fake_cc_measurement &add_cc_measurement(fake_firmware &fw) {
  fake_cc_measurement &c = fw.keep<fake_cc_measurement>(fw);
  auto *iface = fw.make<interface>();
  iface->protocol.GetEventLog = get_event_log;
  iface->protocol.HashLogExtendEvent = hash_log_extend_event;
  iface->protocol.MapPcrToMrIndex = map_pcr_to_mr_index;
  iface->owner = &c;
  fw.install(fw.new_handle(), cc_measurement_protocol_guid, iface);
  return c;
}

}  // namespace boot::host
