// Stand-in: behaves as firmware that holds no PCI option ROM.
#include "efistub/pci_roms.h"

namespace boot {

void collect_pci_roms(boot_params *) {}

}  // namespace boot
