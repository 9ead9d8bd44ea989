// Stand-in: behaves as firmware that offers no initial RAM disk (no LoadFile2
// provider, no "initrd=" file), so none is loaded.
#include "efistub/initrd.h"

namespace boot {

efi_status load_initrd(const void *, u64, u64, initrd_table **) { return EFI_SUCCESS; }

}  // namespace boot
