// The firmware's measurement log, copied into a configuration table for the
// kernel, with how much of the final-events table was already written when
// the copy was made (the kernel takes the final table's later events from
// there).
#include "efistub/event_log.h"

#include "boot/little_endian.h"
#include "efistub/event_log_walk.h"
#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/stub_config_table.h"
#include "lib/lib.h"

namespace boot {

// Asks the TCG2 protocol first and the confidential-computing one only when TCG2 is absent. A
// failure at any step installs no table.
void install_event_log_table() {
  void *tcg2 = nullptr, *cc = nullptr;
  u64 location = 0, last_entry = 0;
  u32 format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  const u8 *final_table = nullptr;
  efi_status status;
  if (!efi_error(firmware::locate_protocol(tcg2_protocol_guid, &tcg2)) && tcg2) {
    status = firmware::tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
    if (!efi_error(status) && location) {
      final_table = static_cast<const u8 *>(stub_config_table_lookup(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      // The older format is tried when the newer log fails or has no address. final_table stays
      // null here, so the final-events size is recorded as 0.
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
      status = firmware::tcg2_get_event_log(tcg2, format, &location, &last_entry);
    }
  } else if (!efi_error(firmware::locate_protocol(cc_measurement_protocol_guid, &cc)) && cc) {
    status = firmware::cc_get_event_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
    final_table = static_cast<const u8 *>(stub_config_table_lookup(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  } else {
    return;
  }
  if (efi_error(status) || !location) return;

  u64 log_size = event_log_bytes(format, location, last_entry);
  if (log_size == no_event_log) return;
  // A 100-byte log takes 112 bytes: 9 of header, the log, and 3 of padding that memset leaves
  // zero. An empty log still gets a table, with size 0.
  u64 table_bytes = log_size + event_log_table_overhead;
  u8 *table;
  // efi_map_to_e820 reports this memory type as ACPI rather than RAM, which keeps the kernel from
  // treating the table as free memory.
  if (efi_error(firmware::allocate_pool(EfiACPIReclaimMemory, table_bytes, reinterpret_cast<void **>(&table)))) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  u32 final_bytes = 0;
  // Final events do not carry their digest sizes, so the log's first event is passed along to
  // supply them.
  if (final_table && load_le<u64>(final_table + 8))
    final_bytes = final_events_bytes(final_table, reinterpret_cast<const u8 *>(location));

  memset(table, 0, table_bytes);
  store_le<u32>(table, (u32)log_size);
  store_le<u32>(table + 4, final_bytes);
  table[8] = (u8)format;
  memcpy(table + 9, reinterpret_cast<const void *>(location), log_size);
  // Once installed, the table must stay allocated because the configuration table points to it; it
  // is freed only if installing fails.
  if (efi_error(firmware::install_configuration_table(event_log_table_guid, table))) firmware::free_pool(table);
}

}  // namespace boot
