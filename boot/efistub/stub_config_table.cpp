#include "efistub/stub_config_table.h"

#include "efistub/firmware.h"
#include "lib/config_table.h"

namespace boot {

// The count is UINTN; its low half is taken as a signed count, so a count
// with bit 31 set finds nothing rather than walking off the array.
void *stub_config_table_lookup(const efi_guid &guid) {
  s32 count = (s32)firmware::config_table_count();
  if (count <= 0) return nullptr;
  return (void *)config_table_scan(firmware::config_table_array(), (u64)count, firmware_is_64bit, guid);
}

}  // namespace boot
