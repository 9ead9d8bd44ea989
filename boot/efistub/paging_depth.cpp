// Changing the paging depth means turning paging off for a moment, which
// 64-bit code can only do from 32-bit code in an identity-mapped page below
// 4 GiB: the decompressor's trampoline, copied into a page allocated while
// boot services still run. Unlike the decompressor's switch, the stub keeps
// the code in the first page and the table in the second.
#include "efistub/paging_depth.h"

#include "boot/globals.h"
#include "boot/processor.h"
#include "decompressor/paging_switch.h"
#include "efistub/memory_map.h"
#include "efistub/stub_options.h"
#include "efistub/text_protection.h"
#include "lib/lib.h"

namespace boot {

u64 paging_trampoline_page;

const u64 stub_gdt[3] = {0, 0x00cf9b000000ffff, 0x00af9b000000ffff};

namespace {

constexpr u64 BELOW_4G = 0xffffffff;
constexpr u8 NOP = 0x90;

u8 *page_at(u64 address) { return reinterpret_cast<u8 *>(address); }

}  // namespace

efi_status efi_setup_5level_paging() {
  if (!firmware_is_64bit || !processor_has_la57()) return EFI_SUCCESS;
  u64 page;
  efi_status status = alloc_pages_below(2 * EFI_PAGE_SIZE, &page, BELOW_4G);
  if (efi_error(status)) return status;
  // Only the code: the blob's padding and its relocation word stay behind,
  // and the rest of the page is no-ops.
  u32 code_bytes = paging_switch_trampoline_reloc_slot;
  memcpy(page_at(page), paging_switch_trampoline, code_bytes);
  memset(page_at(page) + code_bytes, NOP, EFI_PAGE_SIZE - code_bytes);
  trampoline_relocate(page_at(page), page);
  paging_trampoline_page = page;
  unprotect_range(page, EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

void paging_trampoline_release() {
  if (!paging_trampoline_page) return;
  free_pages_range(2 * EFI_PAGE_SIZE, paging_trampoline_page);
  paging_trampoline_page = 0;
}

void switch_paging_depth() {
  bool now5 = cpu::read_cr4() & CR4_LA57;
  if (now5 != bool(stub_no5lvl) || !paging_trampoline_page) return;
  u64 table_page = paging_trampoline_page + EFI_PAGE_SIZE;
  u64 top = page_table_address(cpu::read_cr3());
  u64 new_top;
  if (!now5) {
    u64 *table = reinterpret_cast<u64 *>(table_page);
    memset(table, 0, EFI_PAGE_SIZE);
    table[0] = top | LEVEL5_ENTRY_FLAGS;
    new_top = table_page;
  } else {
    // The trampoline loads CR3 from 32-bit code: a level-4 table above
    // 4 GiB is used through a copy.
    u64 level4 = page_table_address(*reinterpret_cast<const u64 *>(top));
    new_top = level4;
    if (level4 > BELOW_4G) {
      memcpy(page_at(table_page), page_at(level4), EFI_PAGE_SIZE);
      new_top = table_page;
    }
  }
  // With paging off for a moment and the firmware's descriptor table
  // replaced, an interrupt would find neither its handler nor its selector.
  u64 flags = cpu::irq_save_disable();
  cpu::descriptor_pointer gdt{sizeof stub_gdt - 1, reinterpret_cast<u64>(stub_gdt)};
  cpu::load_gdt(&gdt);
  trampoline_call(paging_trampoline_page, new_top);
  cpu::irq_restore(flags);
}

}  // namespace boot
