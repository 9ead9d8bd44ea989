// Randomness from the firmware: the seed table for the kernel, and the bytes
// the placement draws.
#pragma once
#include "boot/efi.h"

namespace boot {

// count bytes from the firmware's random-number protocol into buffer; the
// LocateProtocol failure when the firmware has none.
efi_status rng_get_bytes(u64 count, void *buffer);
// Installs the random-seed table for the kernel.
efi_status install_random_seed();

}  // namespace boot
