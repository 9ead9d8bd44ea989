// The three 64-bit tables of the legacy roads share one set of 32 gates: the
// first holds the #VC and page-fault gates, the second adds the NMI, and the
// hand-off leaves an empty descriptor so the kernel starts with none of the
// decompressor's handlers.
#include "decompressor/idt.h"

#include "boot/globals.h"
#include "ccguest/vc_handler.h"
#include "decompressor/decompressor_main.h"
#include "decompressor/entry32_tables.h"
#include "decompressor/ident_map.h"
#include "decompressor/image_head.h"
#include "lib/console.h"

namespace boot {

// In the initialised data: the first table is built before the image copies
// itself and must travel with the copy.
__attribute__((section(".data"))) idt_gate64 boot_idt[BOOT_IDT_GATES];
__attribute__((section(".data"))) cpu::descriptor_pointer boot_idt_desc = {sizeof(boot_idt) - 1, 0};
u32 nmi_count;
// Initialised data: the stop it guards can come before the copy.
BOOT_PRE_COPY u8 early_fault_report_started;

namespace {

// The SEV-ES active bit of the SEV status.
constexpr u64 SEV_ES_ACTIVE = 1ull << 1;

// Page-fault error-code bits that no mapping can cure: protection violation
// on a present page, user-mode access, reserved bit set.
constexpr u64 PF_UNCURABLE = 0xd;

void load_boot_idt() {
  boot_idt_desc.limit = sizeof(boot_idt) - 1;
  boot_idt_desc.base = reinterpret_cast<u64>(boot_idt);
  cpu::load_idt(&boot_idt_desc);
}

}  // namespace

idt_gate64 idt_gate_make(u64 handler) {
  idt_gate64 g{};
  g.offset_low = static_cast<u16>(handler);
  g.selector = CODE64_SELECTOR;
  g.ist = 0;
  g.type_attr = TRAP_GATE64;
  g.offset_mid = static_cast<u16>(handler >> 16);
  g.offset_high = static_cast<u32>(handler >> 32);
  return g;
}

void install_early_idt() {
  boot_idt[VECTOR_VC] = idt_gate_make(reinterpret_cast<u64>(&vc_stub_early));
  // Without it a fault on the loader's tables (a record the loader did not
  // map) escalates to a triple fault: a reset, or a reset loop, and no word.
  boot_idt[VECTOR_PAGE_FAULT] = idt_gate_make(reinterpret_cast<u64>(&page_fault_entry));
  load_boot_idt();
}

void install_main_idt() {
  boot_idt[VECTOR_PAGE_FAULT] = idt_gate_make(reinterpret_cast<u64>(&page_fault_entry));
  boot_idt[VECTOR_NMI] = idt_gate_make(reinterpret_cast<u64>(&nmi_entry));
  // The copy brought the first table's #VC gate along, pointing into the
  // image's old place: overwrite it either way.
  if (sev_status_value & SEV_ES_ACTIVE)
    boot_idt[VECTOR_VC] = idt_gate_make(reinterpret_cast<u64>(&vc_stub_main));
  else
    boot_idt[VECTOR_VC] = idt_gate64{};
  load_boot_idt();
}

void handoff_cleanup() {
  ghcb_page_teardown();
  boot_idt_desc.limit = 0;
  boot_idt_desc.base = 0;
  cpu::load_idt(&boot_idt_desc);
}

void nmi_tally(exception_frame *, u64) { nmi_count++; }

void fault_report_halt(const char *message, u64 error_code, u64 address, u64 rip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex64(error_code);
  console_write("\nCR2: 0x");
  console_write_hex64(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex64(rip - image_head());
  console_write("\n");
  boot_fatal("Stopping.\n");
}

page_fault_action page_fault_decide(bool own_tables, bool early_report_started, u64 error_code, bool ghcb_page) {
  if (!own_tables && early_report_started) return page_fault_action::halt_quietly;
  if (error_code & PF_UNCURABLE) return page_fault_action::report_unexpected;
  if (!own_tables) return page_fault_action::stop_unmapped;
  if (ghcb_page) return page_fault_action::report_ghcb;
  return page_fault_action::map;
}

void boot_page_fault(exception_frame *frame, u64 error_code) {
  u64 fault = cpu::read_cr2();
  u64 address = fault & ~(PAGE_SIZE_2M - 1);
  page_fault_action action =
      page_fault_decide(ident_map_in_force, early_fault_report_started, error_code, is_ghcb_page(fault));
  if (action == page_fault_action::halt_quietly) cpu::halt_forever();
  if (!ident_map_in_force) {
    // Nothing has set up the console this early; the entry code has named
    // the block (the copy's set-up names it again before it reads a record).
    early_fault_report_started = 1;
    if (active_boot_params) console_setup(active_boot_params);
  }
  switch (action) {
    case page_fault_action::report_unexpected:
      fault_report_halt("Unexpected page-fault:", error_code, address, frame->rip);
    case page_fault_action::report_ghcb: fault_report_halt("Page-fault on GHCB page:", error_code, address, frame->rip);
    case page_fault_action::stop_unmapped:
      boot_fatal_fmt("Page fault at 0x%lx before the image's own page tables: %s", fault,
                     entry32_tables_built ? "the 32-bit entry maps the first 4 GiB only"
                                          : "the loader's page tables do not map it");
    default: break;
  }
  ident_map_range(address, address + PAGE_SIZE_2M);
}

#if BOOT_HOST
// The entry stubs are assembly in the image; on the host they only need
// addresses for the gates to point at.
void page_fault_entry() {}
void nmi_entry() {}
void vc_stub_early() {}
void vc_stub_main() {}
#endif

}  // namespace boot
