// Measurement as firmware without a TPM or confidential-computing
// measurement protocol answers it.
#include "efistub/measurement.h"

namespace boot {

efi_status measure_tagged_blob(u64, u64, u32) { return EFI_UNSUPPORTED; }

}  // namespace boot
