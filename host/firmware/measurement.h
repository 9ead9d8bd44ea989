// The TCG2 protocol of a TPM and the confidential-computing measurement
// protocol, each over a measurement log of its own.
#pragma once
#include "firmware/tpm_event_log.h"

namespace boot::host {

// What HashLogExtendEvent was handed: the event record's bytes (as its Size
// field gives them) and the data it measured.
struct handed_event {
  std::vector<u8> record;
  std::vector<u8> data;
};

struct fake_tcg2 {
  fake_tcg2(fake_firmware &fw, u32 format, std::vector<u16> banks)
      : log(fw, format, std::move(banks), EFI_TCG2_FINAL_EVENTS_TABLE_GUID) {}
  fake_event_log log;
  std::vector<handed_event> handed;
};

struct fake_cc_measurement {
  explicit fake_cc_measurement(fake_firmware &fw)
      : log(fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {TPM_ALG_SHA384}, EFI_CC_FINAL_EVENTS_TABLE_GUID) {}
  fake_event_log log;
  std::vector<handed_event> handed;
};

// A TPM whose log has this form; a TCG 2 log has one digest per bank.
fake_tcg2 &add_tcg2(fake_firmware &fw, u32 format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                    std::vector<u16> banks = {TPM_ALG_SHA256});
// Measurement registers as a TDX guest has them: MRTD and RTMR 0 to 3,
// SHA-384, PCR 9 mapping to register 3.
fake_cc_measurement &add_cc_measurement(fake_firmware &fw);

// HashLogExtendEvent as both protocols serve it: the event record
// (EFI_TCG2_EVENT or EFI_CC_EVENT: u32 Size, then a 14-byte header of u32
// HeaderSize, u16 HeaderVersion, u32 register index, u32 EventType, then the
// event data) is checked, its register must lie in [first, last], and the
// data is measured into the log. EFI_INVALID_PARAMETER for a bad record.
efi_status hash_log_extend(fake_event_log &log, std::vector<handed_event> &handed, u64 data, u64 size,
                           const void *event, u32 first, u32 last);

}  // namespace boot::host
