// Apple firmware keeps device properties (built-in display and GPU settings
// among them) that only the operating system can use: they go to the kernel
// as a setup_data record. Some MacBookPro models also leave devices switched
// off unless the firmware is told a Mac operating system is starting.
#include "efistub/apple.h"

#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/smbios.h"
#include "efistub/stub_config_table.h"
#include "lib/lib.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

// The property set may grow between the size query and the copy; a
// firmware that keeps asking for more is not asked for ever.
constexpr unsigned properties_attempts = 8;
constexpr u32 smbios_type_system_information = 1;
constexpr u32 product_name_at = 5;

// Models that keep devices off for other operating systems, each a
// 14-character name in a 15-byte slot.
constexpr char announced_models[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

void append_properties(boot_params *block) {
  void *protocol = nullptr;
  if (efi_error(firmware::locate_protocol(apple_properties_protocol_guid, &protocol)) || !protocol) return;
  if (firmware::apple_properties_version(protocol) != APPLE_PROPERTIES_VERSION) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }
  u32 size = 0;
  firmware::apple_properties_get_all(protocol, nullptr, &size);

  for (unsigned attempt = 0; size && attempt < properties_attempts; attempt++) {
    // The record is the size plus its header, and 32-bit firmware takes
    // the sum as a 32-bit number.
    if (size > 0xffffffffu - sizeof(setup_data)) return;
    setup_data *record = nullptr;
    if (efi_error(firmware::allocate_pool(EfiLoaderData, size + sizeof(setup_data), (void **)&record))) {
      stub_message(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    u32 room = size;
    efi_status status = firmware::apple_properties_get_all(protocol, record->data, &size);
    // Only a copy the firmware says it made, and that fits, goes to the
    // kernel.
    if (status != EFI_SUCCESS || size > room) {
      firmware::free_pool(record);
      if (status == EFI_BUFFER_TOO_SMALL) continue;
      return;
    }
    record->next = 0;
    record->type = SETUP_TYPE_APPLE_PROPERTIES;
    record->len = size;
    setup_data_link(block, setup_data_last(block), (u64)record);
    return;
  }
}

const char *product_name() {
  const u8 *end = nullptr;
  const smbios_header *record = smbios_record_by_type(smbios_type_system_information);
  if (record) end = reinterpret_cast<const u8 *>(record) + smbios_record_span;
  else
    record = smbios_table_record_by_type((u64)stub_config_table_lookup(smbios_table_guid),
                                         smbios_type_system_information, &end);
  if (!record) return nullptr;
  return smbios_string(record, reinterpret_cast<const u8 *>(record) + product_name_at, end);
}

bool announced_model(const char *product) {
  for (const char *model : announced_models)
    if (!strcmp(product, model)) return true;
  return false;
}

void apple_set_os() {
  const char *product = product_name();
  if (!product || !announced_model(product)) return;
  void *protocol = nullptr;
  if (efi_error(firmware::locate_protocol(apple_set_os_protocol_guid, &protocol)) || !protocol) return;
  u64 version = firmware::apple_set_os_version(protocol);
  if (version > 1 && efi_error(firmware::apple_set_os_vendor_text(protocol, "Apple Inc.")))
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version != 0 && efi_error(firmware::apple_set_os_version_text(protocol, "Mac OS X 10.9")))
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void apple_firmware_quirks(boot_params *block) {
  append_properties(block);
  // 32-bit Apple firmware has no announcement to make.
  if (firmware_is_64bit) apple_set_os();
}

}  // namespace boot
