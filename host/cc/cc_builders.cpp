/*
 * Lays out firmware tables as byte vectors: each builder starts from a zero-filled vector and
 * copies fields to fixed offsets in host byte order, so gaps read as zero. The builders share no
 * state and touch no guest memory; placing the bytes is the caller's job. Only the EFI table must
 * know its address beforehand, because it holds a pointer into itself.
 */
#include "cc/cc_builders.h"

#include <cstring>

namespace boot::host::cc {

namespace {

template <class T>
void put(std::vector<u8> &b, size_t off, T v) {
  // The type of v decides how many bytes are written, and nothing checks that they fit in b.
  std::memcpy(b.data() + off, &v, sizeof v);
}

}  // namespace

std::vector<u8> cpuid_table_bytes(const std::vector<cpuid_entry> &entries, std::optional<u32> count) {
  std::vector<u8> b(CPUID_TABLE_SIZE);
  put<u32>(b, 0, count.value_or(static_cast<u32>(entries.size())));
  // Entries past the 64th are dropped but still counted: 65 entries give a count of 65.
  for (size_t i = 0; i < entries.size() && i < CPUID_TABLE_ENTRIES; i++) {
    size_t e = 0x10 + i * 48;
    const auto &c = entries[i];
    put(b, e + 0x00, c.leaf);
    put(b, e + 0x04, c.subleaf);
    put(b, e + 0x08, c.xcr0_in);
    put(b, e + 0x10, c.xss_in);
    put(b, e + 0x18, c.eax);
    put(b, e + 0x1c, c.ebx);
    put(b, e + 0x20, c.ecx);
    put(b, e + 0x24, c.edx);
  }
  return b;
}

std::vector<u8> cc_blob_bytes(const cc_blob_fields &f) {
  std::vector<u8> b(40);
  put(b, 0x00, f.signature);
  put(b, 0x04, f.version);
  put(b, 0x08, f.secrets_page_addr);
  put(b, 0x10, f.secrets_page_size);
  put(b, 0x18, f.cpuid_table_addr);
  put(b, 0x20, f.cpuid_table_size);
  return b;
}

std::vector<u8> secrets_page_bytes(const secrets_fields &f) {
  std::vector<u8> b(0x1000);
  put(b, 0x148, f.svsm_area_size);
  put(b, 0x150, f.svsm_caa);
  put(b, 0x15c, f.vmpl);
  return b;
}

std::vector<u8> efi_system_table64_bytes(u64 at, const std::vector<efi_table_entry> &tables) {
  constexpr size_t SYSTAB_SIZE = 0x78, ENTRY_SIZE = 24;
  std::vector<u8> b(SYSTAB_SIZE + tables.size() * ENTRY_SIZE);
  put<u64>(b, 0x00, 0x5453595320494249ull);  // "IBI SYST"
  put<u32>(b, 0x08, (2u << 16) | 70);         // revision 2.70
  put<u32>(b, 0x0c, SYSTAB_SIZE);
  put<u64>(b, 0x68, tables.size());
  // With at = 0x1000 the array starts at 0x1078 and its second entry at 0x1090.
  put<u64>(b, 0x70, at + SYSTAB_SIZE);
  for (size_t i = 0; i < tables.size(); i++) {
    std::memcpy(b.data() + SYSTAB_SIZE + i * ENTRY_SIZE, tables[i].guid.data(), 16);
    put<u64>(b, SYSTAB_SIZE + i * ENTRY_SIZE + 16, tables[i].table);
  }
  return b;
}

void block_uses_efi64(boot_params &bp, u64 system_table) {
  bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  bp.efi_info.efi_systab = static_cast<u32>(system_table);
  bp.efi_info.efi_systab_hi = static_cast<u32>(system_table >> 32);
}

}  // namespace boot::host::cc
