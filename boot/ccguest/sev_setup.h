// SEV guest set-up: the encryption mask, the CC blob and the SNP CPUID table.
#pragma once
#include "boot/boot_params.h"

namespace boot {

BOOT_ASM_VISIBLE void cc_guest_setup(boot_params *bp);
u64 *prep_cc_identity_maps(u64 *top);

}  // namespace boot
