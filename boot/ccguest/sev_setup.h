// SEV guest set-up: the encryption mask, the CC blob and the SNP CPUID table.
#pragma once
#include "boot/boot_params.h"

namespace boot {

BOOT_ASM_VISIBLE void cc_guest_setup(boot_params *bp);
u64 *prep_cc_identity_maps(u64 *top);

// The SEV status word, 0 when the processor runs no SEV guest.
u64 read_sev_status();
// The bits of an SNP guest's status word that the image does not support
// (0 when none, and for a guest that is no SNP guest).
u64 snp_unsupported_status_bits(u64 status);

}  // namespace boot
