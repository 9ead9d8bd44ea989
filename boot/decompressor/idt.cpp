// The three 64-bit tables of the legacy roads share one set of 32 gates: the
// first holds only the #VC gate, the second adds the page fault and the NMI,
// and the hand-off leaves an empty descriptor so the kernel starts with none
// of the decompressor's handlers.
#include "decompressor/idt.h"

#include "boot/globals.h"
#include "ccguest/vc_handler.h"
#include "decompressor/ident_map.h"
#include "decompressor/image_head.h"
#include "lib/console.h"

namespace boot {

// In the initialised data: the first table is built before the image copies
// itself and must travel with the copy.
__attribute__((section(".data"))) idt_gate64 boot_idt[BOOT_IDT_GATES];
__attribute__((section(".data"))) cpu::descriptor_pointer boot_idt_desc = {sizeof(boot_idt) - 1, 0};
u32 nmi_count;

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

void boot_page_fault(exception_frame *frame, u64 error_code) {
  u64 address = cpu::read_cr2();
  bool ghcb = is_ghcb_page(address);
  address &= ~(PAGE_SIZE_2M - 1);
  if (error_code & PF_UNCURABLE) fault_report_halt("Unexpected page-fault:", error_code, address, frame->rip);
  if (ghcb) fault_report_halt("Page-fault on GHCB page:", error_code, address, frame->rip);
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
