// SEV guest set-up as a machine that is no SEV guest sees it: nothing to set
// up, the encryption mask stays 0, no CC blob is recorded for the kernel and
// the SEV status word reads 0.
#include "ccguest/sev_setup.h"

namespace boot {

void cc_guest_setup(boot_params *bp) {
  if (bp) bp->cc_blob_address = 0;
}

u64 *prep_cc_identity_maps(u64 *top) { return top; }

u64 read_sev_status() { return 0; }

u64 snp_unsupported_status_bits(u64) { return 0; }

}  // namespace boot
