// The decompressor's interrupt descriptor tables and the exceptions it serves:
// page faults (mapped on demand), NMIs (counted) and the SEV #VC.
#pragma once
#include "boot/processor.h"
#include "boot/types.h"

namespace boot {

// What the entry stubs push, lowest address first, then the processor's frame.
struct exception_frame {
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  u64 error_code;
  u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);

struct idt_gate64 {
  u16 offset_low;
  u16 selector;
  u8 ist;
  u8 type_attr;
  u16 offset_mid;
  u32 offset_high;
  u32 reserved;
} __attribute__((packed));
static_assert(sizeof(idt_gate64) == 16);

constexpr u16 CODE64_SELECTOR = 0x10;
constexpr u8 TRAP_GATE64 = 0x8f;  // present, ring 0, 64-bit trap gate
constexpr unsigned VECTOR_NMI = 2, VECTOR_PAGE_FAULT = 14, VECTOR_VC = 29;
constexpr unsigned BOOT_IDT_GATES = 32;

BOOT_ASM_VISIBLE idt_gate64 boot_idt[BOOT_IDT_GATES];
BOOT_ASM_VISIBLE cpu::descriptor_pointer boot_idt_desc;
BOOT_ASM_VISIBLE u32 nmi_count;

// The entry stubs (assembly in the image).
BOOT_ASM_VISIBLE void page_fault_entry();
BOOT_ASM_VISIBLE void nmi_entry();
BOOT_ASM_VISIBLE void vc_stub_early();
BOOT_ASM_VISIBLE void vc_stub_main();

idt_gate64 idt_gate_make(u64 handler);
BOOT_ASM_VISIBLE void install_early_idt();
BOOT_ASM_VISIBLE void install_main_idt();
void handoff_cleanup();

// What the page-fault handler does with a fault. Before the image's own
// tables are in CR3 nothing it maps would take effect (the fault would
// repeat for ever), so it stops, unless it is already writing such a stop:
// then the fault came from that report, and it halts without one.
enum class page_fault_action { map, report_unexpected, report_ghcb, stop_unmapped, halt_quietly };
page_fault_action page_fault_decide(bool own_tables, bool early_report_started, u64 error_code, bool ghcb_page);
// Set when a stop before the image's own tables starts its report.
BOOT_ASM_VISIBLE u8 early_fault_report_started;

BOOT_ASM_VISIBLE void boot_page_fault(exception_frame *frame, u64 error_code);
BOOT_ASM_VISIBLE void nmi_tally(exception_frame *frame, u64 error_code);
[[noreturn]] void fault_report_halt(const char *message, u64 error_code, u64 address, u64 rip);

}  // namespace boot
