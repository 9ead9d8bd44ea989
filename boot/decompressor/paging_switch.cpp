// The paging depth can only change with paging off, which 64-bit code can
// only reach from 32-bit code in identity-mapped memory below 4 GiB: so the
// switch borrows 8 KiB of low memory for the code and the new top table, and
// gives the bytes back afterwards.
#include "decompressor/paging_switch.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "decompressor/boot_params_clean.h"
#include "decompressor/ident_map.h"
#include "lib/cmdline.h"
#include "lib/efi_tables.h"
#include "lib/lib.h"
#include "lib/low_memory.h"
#include "lib/phys.h"

namespace boot {

u64 trampoline_address;

namespace {

u8 trampoline_backup[TRAMPOLINE_AREA_SIZE];
boot_params clean_scratch;

constexpr u32 CPUID_7_ECX_LA57 = 1u << 16;

// Below 128 KiB or above the usual 636 KiB the BIOS's base-memory word is not
// believed.
constexpr u64 LOW_MEMORY_FLOOR = 0x20000;
constexpr u64 LOW_MEMORY_LIMIT = 0x9f000;

u64 low_memory_limit(const boot_params *block) {
  if (efi_loader_kind(block) != EFI_LOADER_NONE) return LOW_MEMORY_LIMIT;
  u64 bios_start = u64(phys_read<u16>(BDA_BASE_MEMORY_KB)) * 1024;
  if (bios_start < LOW_MEMORY_FLOOR || bios_start > LOW_MEMORY_LIMIT) bios_start = LOW_MEMORY_LIMIT;
  u64 ebda = u64(phys_read<u16>(BDA_EBDA_SEGMENT)) * 16;
  if (ebda > LOW_MEMORY_FLOOR && ebda < bios_start) return ebda & ~0xfffull;
  return bios_start & ~0xfffull;
}

}  // namespace

u64 page_table_address(u64 entry) { return entry & physical_address_mask & ~encryption_mask & ~0xfffull; }

void trampoline_relocate(u8 *code, u64 code_address) {
  u16 reloc;
  memcpy(&reloc, paging_switch_trampoline + paging_switch_trampoline_reloc_slot, sizeof(reloc));
  u32 target;
  memcpy(&target, code + reloc, sizeof(target));
  target += static_cast<u32>(code_address);
  memcpy(code + reloc, &target, sizeof(target));
}

#if BOOT_HOST
void trampoline_call(u64 code, u64 top_table) {
  if (host_trampoline_hook) host_trampoline_hook(code, top_table);
}
#else
void trampoline_call(u64 code, u64 top_table) { reinterpret_cast<void (*)(u64)>(code)(top_table); }
#endif

#if BOOT_HOST
void (*host_trampoline_hook)(u64 code, u64 top_table);
// A blob of the image's shape for the host: code, then the u16 offset of the
// far-jump target, which holds a value the switch must relocate.
#define Z16 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
alignas(16) const u8 paging_switch_trampoline[0xa0] = {Z16 Z16 Z16 Z16 Z16 Z16 0x1d, 0, 0, 0, 0, 0, 0x60, 0};
#undef Z16
const u32 paging_switch_trampoline_size = sizeof(paging_switch_trampoline);
const u32 paging_switch_trampoline_reloc_slot = 0x66;
#endif

bool processor_has_la57() {
  if (cpu::cpuid(0, 0).eax < 7) return false;
  return cpu::cpuid(7, 0).ecx & CPUID_7_ECX_LA57;
}

bool five_level_wanted() { return boot_option_position("no5lvl") == 0 && processor_has_la57(); }

u64 trampoline_area_place(const boot_params *block) {
  u64 limit = low_memory_limit(block);
  unsigned n = e820_entry_count(block);
  for (unsigned i = n; i-- > 0;) {
    const boot_e820_entry &e = block->e820_table[i];
    if (e.addr >= limit || e.type != E820_TYPE_RAM) continue;
    u64 end = e.addr + e.size < limit ? e.addr + e.size : limit;
    end &= ~0xfffull;
    u64 start = end - TRAMPOLINE_AREA_SIZE;
    if (start < e.addr) continue;  // too small
    if (start > limit) break;  // an end below 8 KiB wrapped
    return start;
  }
  return limit - TRAMPOLINE_AREA_SIZE;
}

void paging_level_setup(boot_params *block, u64 top_page) {
  boot_params_clean(block, &clean_scratch);
  active_boot_params = block;

  bool want5 = five_level_wanted();
  if (want5) {
    five_level_paging = 1;
    top_level_shift = 48;
    level4_entries = 512;
  }
  if (bool(cpu::read_cr4() & CR4_LA57) == want5) return;

  u64 area = trampoline_area_place(block);
  trampoline_address = area;
  u8 *mem = low_memory(area);
  memcpy(trampoline_backup, mem, TRAMPOLINE_AREA_SIZE);
  memset(mem, 0, TRAMPOLINE_AREA_SIZE);
  u8 *code = mem + 0x1000;
  memcpy(code, paging_switch_trampoline, paging_switch_trampoline_size);
  trampoline_relocate(code, area + 0x1000);

  u64 *table = reinterpret_cast<u64 *>(mem);
  u64 current = page_table_address(cpu::read_cr3());
  if (want5) {
    table[0] = current | LEVEL5_ENTRY_FLAGS;
  } else {
    u64 level4 = page_table_address(*reinterpret_cast<u64 *>(current));
    memcpy(table, reinterpret_cast<void *>(level4), PAGE_SIZE_4K);
  }

  trampoline_call(area + 0x1000, area);

  memcpy(reinterpret_cast<void *>(top_page), mem, PAGE_SIZE_4K);
  cpu::write_cr3(top_page);
  memcpy(mem, trampoline_backup, TRAMPOLINE_AREA_SIZE);
}

}  // namespace boot
