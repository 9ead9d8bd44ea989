// The measurement log a TPM or confidential-computing firmware keeps, with
// the registers it extends: TCG 1.2 form (SHA-1 events) or TCG 2 form (a
// header event first, then events with one digest per bank), and the
// final-events table that takes the events logged after the log was first
// fetched.
#pragma once
#include <array>
#include <map>

#include "firmware/fake_firmware.h"

namespace boot::host {

enum : u16 { TPM_ALG_SHA1 = 0x0004, TPM_ALG_SHA256 = 0x000b, TPM_ALG_SHA384 = 0x000c, TPM_ALG_SHA512 = 0x000d };
enum : u32 { EV_NO_ACTION = 3, EV_EVENT_TAG = 6 };

u16 digest_size(u16 algorithm);
std::vector<u8> digest(u16 algorithm, const u8 *data, u64 size);

struct fake_event_log {
  fake_event_log(fake_firmware &fw, u32 format, std::vector<u16> banks, const efi_guid &final_table_guid);

  u32 format;               // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  std::vector<u16> banks;   // the algorithms of a TCG 2 log
  u8 *base;                 // in firmware memory
  u64 capacity;
  u64 used = 0;
  u64 last = ~0ull;         // offset of the last event, ~0 when there is none
  u8 *final_table;          // u64 version, u64 count, events
  u64 final_used = 16;
  efi_guid final_table_guid;
  bool fetched = false;
  // register index -> bank -> value
  std::map<u32, std::map<u16, std::vector<u8>>> registers;

  // Appends an event whose digests are those of data, and extends the register.
  void measure(u32 index, u32 type, const u8 *data, u64 size, const u8 *event_data, u32 event_size);
  // Replaces the log by these bytes (a malformed log), the last event at
  // last_offset (~0: the last-entry address is 0).
  void set_bytes(const std::vector<u8> &bytes, u64 last_offset);
  // Replaces the final-events table by these bytes (its header included);
  // an empty vector removes the table.
  void set_final_table(const std::vector<u8> &bytes);
  // GetEventLog's answer for the format.
  efi_status get(u32 format, efi_physical_address *location, efi_physical_address *last_entry, u8 *truncated);

  // The bytes of one event in the log's form.
  std::vector<u8> event_bytes(u32 index, u32 type, const u8 *data, u64 size, const u8 *event_data,
                              u32 event_size) const;
  std::vector<u8> header_event() const;

 private:
  fake_firmware &fw_;
  void append(const std::vector<u8> &event);
};

}  // namespace boot::host
