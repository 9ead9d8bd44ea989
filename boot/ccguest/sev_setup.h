// SEV guest set-up: whether memory encryption is on and with which bit, the
// SEV features the hypervisor enabled, the CC blob with the SNP CPUID table
// and the secrets page, and the checks of the encryption bit.
#pragma once
#include "boot/boot_params.h"

namespace boot {

constexpr u32 MSR_SEV_STATUS = 0xc0010131;
constexpr u32 MSR_SVSM_CAA = 0xc001f000;
constexpr u64 SEV_STATUS_SEV = 1ull << 0;
constexpr u64 SEV_STATUS_ES = 1ull << 1;
constexpr u64 SEV_STATUS_SNP = 1ull << 2;

// SEV_STATUS bits never reported as unsupported: SEV, SEV-ES, SEV-SNP, 7, 8,
// 9, 11, 14, 17 and 23.
constexpr u64 SNP_SUPPORTED_STATUS_BITS = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP | 1ull << 7 | 1ull << 8 |
                                          1ull << 9 | 1ull << 11 | 1ull << 14 | 1ull << 17 | 1ull << 23;
static_assert(~SNP_SUPPORTED_STATUS_BITS == 0xffffffffff7db478ull);

// The CC blob as the firmware hands it over (published SEV-SNP layout).
struct cc_blob {
  u32 signature;
  u16 version;
  u16 reserved0;
  u64 secrets_page_addr;
  u32 secrets_page_size;
  u32 reserved1;
  u64 cpuid_table_addr;
  u32 cpuid_table_size;
  u32 reserved2;
};
static_assert(sizeof(cc_blob) == 40 && offsetof(cc_blob, cpuid_table_addr) == 0x18);
constexpr u32 CC_BLOB_SIGNATURE = 0x45444d41;  // "AMDE"

BOOT_ASM_VISIBLE u64 cbit_probe_word;
BOOT_ASM_VISIBLE u8 touch_validated_pages;
BOOT_ASM_VISIBLE u8 snp_vmpl;
BOOT_ASM_VISIBLE u64 svsm_caa_pa;
BOOT_ASM_VISIBLE u8 snp_detected;
// The accepted blob's full address: the block holds only 32 bits of it.
BOOT_ASM_VISIBLE u64 cc_blob_pa;

BOOT_ASM_VISIBLE void cc_guest_setup(boot_params *bp);
// The SEV status word, 0 when the processor runs no SEV guest.
u64 read_sev_status();
// The bits of an SNP guest's status word that the image does not support
// (0 when none, and for a guest that is no SNP guest).
u64 snp_unsupported_status_bits(u64 status);
bool snp_guest_detected();
u64 *cbit_verify64(u64 *top);
u64 *prep_cc_identity_maps(u64 *top);

// The 32-bit entry's routines (assembly).
BOOT_ASM_VISIBLE u32 cbit_position32();
BOOT_ASM_VISIBLE void cbit_verify32();
BOOT_ASM_VISIBLE void vc_handler32();

}  // namespace boot
