// Measuring what the stub was given from outside into the platform's log.
#pragma once
#include "boot/efi.h"

namespace boot {

enum : u32 { MEASURE_INITRD = 0, MEASURE_LOAD_OPTIONS = 1 };

// EFI_SUCCESS when the firmware took the measurement, EFI_UNSUPPORTED when
// it offers no measurement protocol.
efi_status measure_tagged_blob(u64 data, u64 size, u32 event_index);

}  // namespace boot
