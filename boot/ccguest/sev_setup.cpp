// SEV guest set-up. On the legacy roads it runs before the image copies
// itself, and only initialised data travels with the copy: everything it
// writes (and the early #VC handler then reads) lives in .data, or an SNP
// guest would find no CPUID table after the copy and take its CPUID answers
// from the hypervisor instead of the validated table.
#include "ccguest/sev_setup.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "ccguest/ghcb_protocol.h"
#include "ccguest/sev_termination.h"
#include "ccguest/snp_cpuid.h"
#include "ccguest/vc_handler.h"
#include "decompressor/ident_map.h"
#include "lib/console.h"
#include "lib/cpu_features.h"
#include "lib/efi_tables.h"
#include "lib/phys.h"
#include "lib/setup_data_walk.h"

namespace boot {

BOOT_PRE_COPY u64 cbit_probe_word;
BOOT_PRE_COPY u8 touch_validated_pages;
BOOT_PRE_COPY u8 snp_vmpl;
BOOT_PRE_COPY u64 svsm_caa_pa;
BOOT_PRE_COPY u8 snp_detected;
BOOT_PRE_COPY u64 cc_blob_pa;

namespace {

constexpr u32 LEAF_EXT_MAX = 0x80000000, LEAF_SEV = 0x8000001f;
constexpr u32 SEV_CPUID_SEV = 1u << 1;
constexpr u32 SEV_CPUID_VMPL_SSS = 1u << 28;  // set in the copy for a guest under an SVSM
constexpr u32 SEV_CPUID_NO_TOUCH = 1u << 31;  // EBX: validated pages need no touch
constexpr u64 CR4_PGE = 1ull << 7;
constexpr u64 PAGE_4K = 0x1000;
// Physical addresses end below 2^52; a range past that, or one that wraps,
// names no memory.
constexpr u64 PHYS_LIMIT = 1ull << 52;
constexpr u64 HALT_STACK = 0xfffffffffffff000ull;
constexpr u64 BLOCK_ADDRESS_LIMIT = 1ull << 32;

constexpr efi_guid cc_blob_table_guid =
    make_efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

// Secrets page fields (published SEV-SNP layout).
constexpr u64 SECRETS_SVSM_SIZE = 0x148, SECRETS_SVSM_CAA = 0x150, SECRETS_SVSM_VMPL = 0x15c;

bool phys_range_ok(u64 start, u64 size) { return start < PHYS_LIMIT && size <= PHYS_LIMIT - start; }

// The SEV test: the processor (or, in an SEV-ES guest, whoever answers its
// CPUID) reports SEV. Gives leaf 0x8000001f's EBX, the encryption bit's
// position in its low six bits.
bool sev_cpuid_test(u32 *ebx) {
  if (cpu::cpuid(LEAF_EXT_MAX, 0).eax <= 0x8000001e) return false;
  cpu::cpuid_result r = cpu::cpuid(LEAF_SEV, 0);
  if (!(r.eax & SEV_CPUID_SEV)) return false;
  touch_validated_pages = !(r.ebx & SEV_CPUID_NO_TOUCH);
  *ebx = r.ebx;
  return true;
}

// The blob the firmware left: the EFI configuration table first, else the
// first setup_data record of type 7 (whose address 0 means none, as does a
// record too short to hold one).
u64 cc_blob_find(const boot_params *bp) {
  u64 table;
  u32 count;
  if (!efi_config_tables_locate(bp, &table, &count))
    if (u64 blob = efi_config_table_by_guid(bp, table, count, cc_blob_table_guid)) return blob;
  const auto *record = setup_data_first_payload<setup_cc_blob_payload>(bp, SETUP_TYPE_CC_BLOB);
  return record ? record->address : 0;
}

// The VMPL test found the guest below VMPL0: the secrets page names the SVSM
// that validates pages for it.
void svsm_from_secrets_page(const cc_blob &blob) {
  u64 secrets = blob.secrets_page_addr;
  if (!secrets || blob.secrets_page_size != PAGE_4K || !phys_range_ok(secrets, PAGE_4K))
    sev_terminate<terminate_for::secrets_page>();
  if (!phys_read<u64>(secrets + SECRETS_SVSM_SIZE)) sev_terminate<terminate_for::no_svsm>();
  u8 vmpl = phys_read<u8>(secrets + SECRETS_SVSM_VMPL);
  if (!vmpl) sev_terminate<terminate_for::secrets_vmpl_zero>();
  snp_vmpl = vmpl;
  u64 caa = phys_read<u64>(secrets + SECRETS_SVSM_CAA);
  if (caa & (PAGE_4K - 1)) sev_terminate<terminate_for::svsm_area_unaligned>();
  svsm_caa_pa = caa;
  // Tell whoever reads CPUID from the copy that an SVSM is there.
  snp_cpuid_page *copy = snp_cpuid_page_address();
  for (u32 i = 0; i < copy->count; i++)
    if (copy->entries[i].eax_in == LEAF_SEV) copy->entries[i].eax |= SEV_CPUID_VMPL_SSS;
}

// Checks the blob, copies its CPUID table and, under SEV-SNP, finds the
// guest's VMPL. The status is read first: RMPADJUST exists only there.
void cc_blob_accept(u64 blob_pa, u64 status) {
  if (!phys_range_ok(blob_pa, sizeof(cc_blob))) sev_terminate<terminate_for::snp_requirements>();
  cc_blob blob = phys_read<cc_blob>(blob_pa);
  if (blob.signature != CC_BLOB_SIGNATURE) sev_terminate<terminate_for::snp_requirements>();
  u64 table = blob.cpuid_table_addr;
  if (!table || blob.cpuid_table_size < PAGE_4K || !phys_range_ok(table, blob.cpuid_table_size))
    sev_terminate<terminate_for::cpuid_table>();
  u32 count = phys_read<u32>(table);
  if (count < 1 || count > SNP_CPUID_ENTRIES) sev_terminate<terminate_for::cpuid_table>();
  snp_cpuid_copy(table);

  if (!(status & SEV_STATUS_SNP)) return;
  // RMPADJUST may lower VMPL1's rights on a page only from VMPL0.
  if (cpu::rmpadjust(reinterpret_cast<u64>(boot_ghcb_page), cpu::RMP_PAGE_4K, 1) != 0) svsm_from_secrets_page(blob);
}

}  // namespace

void cc_guest_setup(boot_params *bp) {
  if (bp) bp->cc_blob_address = 0;
  u32 ebx;
  if (!sev_cpuid_test(&ebx)) return;
  // Read now for the VMPL test; recorded only once CPUID has confirmed SEV
  // a second time.
  u64 status = cpu::read_msr(MSR_SEV_STATUS);

  u64 blob = bp ? cc_blob_find(bp) : 0;
  if (!blob) {
    if (!sev_cpuid_test(&ebx)) return;
  } else {
    cc_blob_accept(blob, status);
    cc_blob_pa = blob;
    // The block's field holds 32 bits; a blob above them is left for the
    // kernel to find where the firmware put it rather than given truncated.
    bp->cc_blob_address = blob < BLOCK_ADDRESS_LIMIT ? static_cast<u32>(blob) : 0;
    // In SEV-ES and SNP guests the table copy answers this one.
    if (!sev_cpuid_test(&ebx)) boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
  }

  sev_status_value = status;
  if (!(status & SEV_STATUS_SEV)) return;
  if (status & SEV_STATUS_ES && !ghcb_protocol_negotiate()) sev_terminate<terminate_for::protocol_negotiation>();
  if (status & SEV_STATUS_SNP) {
    if (ghcb_protocol_version < 2) sev_terminate<terminate_for::snp_requirements>();
    u64 features = ghcb_msr_hv_features();
    if (!(features & GHCB_HV_FEATURE_SNP)) sev_terminate<terminate_for::snp_requirements>();
    if (snp_vmpl && !(features & GHCB_HV_FEATURE_MULTI_VMPL)) sev_terminate<terminate_for::no_multiple_vmpls>();
  } else if (blob) {
    boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  }
  encryption_mask = 1ull << (ebx & 63);
  // The decompressor's #VC handler consults the capability record. Filled
  // now, while only the early handler answers CPUID, it never has to be
  // probed from inside a #VC, which cannot take a second one.
  if (status & SEV_STATUS_ES) cpu_features_probe();
}

u64 read_sev_status() {
  u32 ebx;
  return sev_cpuid_test(&ebx) ? cpu::read_msr(MSR_SEV_STATUS) : 0;
}

u64 snp_unsupported_status_bits(u64 status) {
  return status & SEV_STATUS_SNP ? status & ~SNP_SUPPORTED_STATUS_BITS : 0;
}

bool snp_guest_detected() {
  if (snp_detected) return true;
  if (!(read_sev_status() & SEV_STATUS_SNP)) return false;
  snp_detected = 1;
  // On the UEFI roads the set-up has not run yet: the firmware's CPUID
  // answer tells whether an SVSM validates for us.
  if (!snp_vmpl && cpu::cpuid(LEAF_SEV, 0).eax & SEV_CPUID_VMPL_SSS) {
    svsm_caa_pa = cpu::read_msr(MSR_SVSM_CAA);
    snp_vmpl = 0xff;
  }
  return true;
}

// Data written through the current tables must read back the same through
// the new ones: only then does the new encryption bit agree with the
// processor's.
u64 *cbit_verify64(u64 *top) {
  if (!encryption_mask || !sev_status_value) return top;
  u64 cr4 = cpu::read_cr4();
  cpu::write_cr4(cr4 & ~CR4_PGE);
  u64 value;
  while (!cpu::rdrand64(&value)) {
  }
  volatile u64 *probe = &cbit_probe_word;
  *probe = value;
  u64 cr3 = cpu::read_cr3();
  cpu::write_cr3(reinterpret_cast<u64>(top));
  bool same = *probe == value;
  cpu::write_cr3(cr3);
  cpu::write_cr4(cr4);
  if (!same) cpu::halt_forever_with_stack(HALT_STACK);
  return top;
}

u64 *prep_cc_identity_maps(u64 *top) {
  // Without a blob there is nothing of the firmware's to map.
  if (sev_status_value & SEV_STATUS_SNP && cc_blob_pa) {
    ident_map_range(cc_blob_pa, cc_blob_pa + sizeof(cc_blob));
    cc_blob blob = phys_read<cc_blob>(cc_blob_pa);
    ident_map_range(blob.cpuid_table_addr, blob.cpuid_table_addr + blob.cpuid_table_size);
  }
  return cbit_verify64(top);
}

}  // namespace boot
