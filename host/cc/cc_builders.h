// Builders for what the firmware hands an SEV-SNP guest, as bytes in their
// published layouts: the CC blob, the 0xc10-byte SNP CPUID table, the secrets
// page, and a 64-bit EFI system table whose configuration tables carry the
// blob. A test places the bytes at a "physical" address of its own.
#pragma once
#include <array>
#include <optional>
#include <vector>

#include "boot/boot_params.h"

namespace boot::host::cc {

constexpr u32 CC_BLOB_SIGNATURE = 0x45444d41;  // "AMDE"
constexpr u32 CPUID_TABLE_SIZE = 0xc10;
constexpr unsigned CPUID_TABLE_ENTRIES = 64;

struct cpuid_entry {
  u32 leaf, subleaf;
  u64 xcr0_in, xss_in;
  u32 eax, ebx, ecx, edx;
};

// count: the count field when it is not the number of entries (a bad table).
std::vector<u8> cpuid_table_bytes(const std::vector<cpuid_entry> &entries, std::optional<u32> count = {});

struct cc_blob_fields {
  u32 signature = CC_BLOB_SIGNATURE;
  u16 version = 1;
  u64 secrets_page_addr = 0;
  u32 secrets_page_size = 0x1000;
  u64 cpuid_table_addr = 0;
  u32 cpuid_table_size = 0x1000;
};
std::vector<u8> cc_blob_bytes(const cc_blob_fields &blob);  // 40 bytes

struct secrets_fields {
  u64 svsm_area_size = 0;  // 0: no SVSM
  u64 svsm_caa = 0;
  u8 vmpl = 0;
};
std::vector<u8> secrets_page_bytes(const secrets_fields &secrets);  // 4 KiB

using guid_bytes = std::array<u8, 16>;
// 067b1f5f-cf26-44c5-8554-93d777912d42
constexpr guid_bytes CC_BLOB_TABLE_GUID = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                           0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
struct efi_table_entry {
  guid_bytes guid;
  u64 table;
};
// A 64-bit EFI system table at address at, its configuration-table array
// directly behind it.
std::vector<u8> efi_system_table64_bytes(u64 at, const std::vector<efi_table_entry> &tables);
// The block names that system table as a 64-bit loader does.
void block_uses_efi64(boot_params &bp, u64 system_table);

}  // namespace boot::host::cc
