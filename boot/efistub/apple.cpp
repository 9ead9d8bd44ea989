// Stand-in: behaves as Apple firmware without the device-properties and
// operating-system-announcement protocols.
#include "efistub/apple.h"

namespace boot {

void apple_firmware_quirks(boot_params *) {}

}  // namespace boot
