// The firmware's SMBIOS protocol: the first structure of a type, from the
// start of its list.
#include "efistub/smbios.h"

#include "efistub/firmware.h"

namespace boot {

const smbios_header *smbios_record_by_type(u8 type) {
  void *smbios = nullptr;
  smbios_header *record;
  u16 handle = SMBIOS_HANDLE_PI_RESERVED;
  if (efi_error(firmware::locate_protocol(smbios_protocol_guid, &smbios)) || !smbios) return nullptr;
  if (efi_error(firmware::smbios_get_next(smbios, &handle, &type, &record))) return nullptr;
  return record;
}

}  // namespace boot
