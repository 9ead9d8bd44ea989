/*
 * Storage for the firmware facts the stub's files share.
 */
#include "boot/globals.h"

namespace boot {

efi_system_table *stub_system_table;
// Zero makes place_kernel keep the buffer below 4 GiB.
u8 firmware_is_64bit = 1;

}  // namespace boot
