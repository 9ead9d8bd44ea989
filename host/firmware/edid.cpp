/*
 * Wraps an EDID block in a protocol and installs it on the caller's handle; an empty block sets no
 * Edid pointer.
 */
#include "firmware/edid.h"

namespace boot::host {

efi_edid_protocol *add_edid(fake_firmware &fw, efi_handle handle, const efi_guid &which, const std::vector<u8> &edid) {
  auto *protocol = fw.make<efi_edid_protocol>();
  protocol->SizeOfEdid = (u32)edid.size();
  if (!edid.empty()) protocol->Edid = static_cast<u8 *>(fw.firmware_copy(edid));
  fw.install(handle, which, protocol);
  return protocol;
}

}  // namespace boot::host
