// One tagged event in PCR 9 per measurement, through the firmware's TCG2
// protocol or, without a TPM, its confidential-computing measurement
// protocol. The firmware hashes the data itself; the event only names what
// was measured.
#include "efistub/measurement.h"

#include "boot/little_endian.h"
#include "efistub/firmware.h"
#include "efistub/message.h"
#include "lib/lib.h"

namespace boot {

namespace {

struct measure_event_row {
  u32 pcr;
  u32 tagged_event_id;
  u32 text_size;  // the text and its NUL
  char text[52];
};
static_assert(sizeof(measure_event_row) == 64);

constexpr measure_event_row measure_event_rows[] = {
    {9, 0x8f3b22ec, 13, "Tavik initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr u32 EV_EVENT_TAG = 6;
// EFI_TCG2_EVENT and EFI_CC_EVENT share this packed layout: u32 Size, then
// the header (u32 HeaderSize, u16 HeaderVersion, u32 register, u32
// EventType), then a TCG_PCClientTaggedEvent (u32 ID, u32 size, data).
constexpr u32 event_header_size = 14;
constexpr u32 event_fixed_size = 4 + event_header_size + 8;

void fill_event(u8 *event, const measure_event_row &row, u32 register_index) {
  store_le<u32>(event, event_fixed_size + row.text_size);
  store_le<u32>(event + 4, event_header_size);
  store_le<u16>(event + 8, 1);
  store_le<u32>(event + 10, register_index);
  store_le<u32>(event + 14, EV_EVENT_TAG);
  store_le<u32>(event + 18, row.tagged_event_id);
  store_le<u32>(event + 22, row.text_size);
  memcpy(event + 26, row.text, row.text_size);
}

}  // namespace

efi_status measure_tagged_blob(u64 data, u64 size, u32 event_index) {
  if (event_index >= sizeof measure_event_rows / sizeof measure_event_rows[0]) return EFI_INVALID_PARAMETER;
  const measure_event_row &row = measure_event_rows[event_index];

  // Only the pointer tells whether a protocol exists.
  void *tcg2 = nullptr, *cc = nullptr;
  firmware::locate_protocol(tcg2_protocol_guid, &tcg2);
  u32 register_index = row.pcr;
  efi_status status = EFI_SUCCESS;
  u8 *event = nullptr;
  if (!tcg2) {
    firmware::locate_protocol(cc_measurement_protocol_guid, &cc);
    if (!cc) return EFI_UNSUPPORTED;
    status = firmware::cc_map_pcr_to_mr_index(cc, row.pcr, &register_index);
  }
  if (!efi_error(status)) status = firmware::allocate_pool(EfiLoaderData, event_fixed_size + row.text_size,
                                                           reinterpret_cast<void **>(&event));
  if (!efi_error(status)) {
    fill_event(event, row, register_index);
    status = tcg2 ? firmware::tcg2_hash_log_extend_event(tcg2, data, size, event)
                  : firmware::cc_hash_log_extend_event(cc, data, size, event);
  }
  if (efi_error(status))
    stub_message(STUB_LEVEL_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
  if (event) firmware::free_pool(event);
  return status;
}

}  // namespace boot
