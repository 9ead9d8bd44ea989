// The EDID protocols a graphics output's handle carries: the block the
// display sent (discovered) and the one in use (active).
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

// which: edid_active_protocol_guid or edid_discovered_protocol_guid. The
// protocol is returned so a test can give it a null block.
efi_edid_protocol *add_edid(fake_firmware &fw, efi_handle handle, const efi_guid &which, const std::vector<u8> &edid);

}  // namespace boot::host
