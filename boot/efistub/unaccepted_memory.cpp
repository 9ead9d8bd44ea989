// Memory acceptance as a machine without unaccepted memory sees it: all its
// memory is accepted already, so there is no table to build and nothing to
// record or accept.
#include "efistub/unaccepted_memory.h"

namespace boot {

void unaccepted_range_accept(u64, u64) {}

efi_status setup_unaccepted_table(u32, const memmap_record *) { return EFI_SUCCESS; }

void record_unaccepted_range(u64, u64) {}

}  // namespace boot
