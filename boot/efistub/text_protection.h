// Making code the stub placed in memory it allocated executable: the
// kernel's text and init text, and the paging trampoline.
#pragma once
#include "boot/efi.h"

namespace boot {

// Makes [start, start + size), widened to whole pages, executable: read-only
// and executable through the memory-attribute protocol, else writable and
// executable through the DXE services; with neither, nothing changes. Only
// the memory-attribute protocol's failures are returned.
efi_status unprotect_range(u64 start, u64 size);

// Takes back what unprotect_range changed through the memory-attribute
// protocol, so the pages can go back to the firmware: writable again (only
// that failure is returned), and no-execute again where the firmware lets
// it. Without the protocol there is nothing to take back.
efi_status reprotect_range(u64 start, u64 size);

}  // namespace boot
