// The PCI option-ROM images the firmware holds, handed on as setup_data.
#pragma once
#include "boot/boot_params.h"

namespace boot {

void collect_pci_roms(boot_params *block);

}  // namespace boot
