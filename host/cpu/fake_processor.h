// The host build's processor: tests script what the boot code's privileged
// instructions see and record what they do.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/processor.h"

namespace boot::host {

// Thrown where the real processor would halt for good.
struct halted {};

// Thrown where a fatal stop halts (cpu::fatal_halt): the test case ends with
// the stop's text.
struct fatal_stop {
  std::string message;
};

// The processor has no such instruction (#UD): no SEV-SNP, no TDX, or
// VMGEXIT outside an SEV-ES guest.
struct undefined_instruction {
  std::string mnemonic;
};

// The registers an SEV-ES guest's #VC handler reads and changes; rip points
// at the intercepted instruction's bytes, and the handler moves it past them.
struct vc_frame {
  u64 rax, rbx, rcx, rdx, rsi, rdi, rip, rflags;
};

struct port_access {
  enum kind_t : u8 { in, out } kind;
  u8 width;  // 1, 2 or 4 bytes
  u16 port;
  u32 value;
  bool operator==(const port_access &) const = default;
};

struct fake_processor {
  std::map<std::pair<u32, u32>, cpu::cpuid_result> cpuid_leaves;  // absent: all zero
  unsigned cpuid_calls = 0;
  std::map<u32, u64> msrs;                                          // absent: 0
  std::function<void(u32 msr, u64 value)> msr_written;             // after the write, when set
  u64 cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20;
  std::deque<std::optional<u64>> rdrand_script;  // nullopt or empty: RDRAND fails
  unsigned rdrand_calls = 0;
  u64 tsc = 0, tsc_step = 0;  // each RDTSC returns tsc, then adds tsc_step
  unsigned pauses = 0;
  // x87 coprocessor: when present, FNSTSW/FNSTCW after FNINIT store these;
  // when absent they store nothing (the bus floats).
  bool fpu_present = true;
  u16 fpu_status = 0, fpu_control = 0x037f;
  unsigned fpu_inits = 0;
  unsigned mfences = 0;
  std::vector<u64> clflushed;  // line addresses, in order
  std::vector<u64> cr3_writes;
  cpu::descriptor_pointer idt{}, gdt{};

  // Port input: the handler when set, else 0xff (an empty bus).
  std::function<u32(u16 port, u8 width)> port_in;
  // Port output: the handler when set; every access is recorded either way.
  std::function<void(u16 port, u32 value, u8 width)> port_out;
  std::vector<port_access> port_trace;
  bool trace_ports = true;

  // Confidential-computing instructions: each goes to its hook, which the
  // simulated platform of host/cc installs; without one it is #UD.
  std::function<void(cpu::vmgexit_regs &regs)> vmgexit;
  std::function<cpu::pvalidate_result(u64 va, u32 page_size, bool validate)> pvalidate;
  std::function<u32(u64 va, u32 page_size, u64 attributes)> rmpadjust;
  std::function<u64(u64 leaf, tdx_regs &regs)> tdcall;
  unsigned vmgexits = 0;
  std::map<u32, u64> xcrs{{0, 1}};  // XGETBV; absent: 0
  // Set: CPUID, RDTSC and port I/O raise #VC, as in an SEV-ES guest, and the
  // hook stands for the guest's handler.
  std::function<void(u64 exit_code, vc_frame &frame)> vc_exception;
  // Called after every CR0 and CR3 load: a platform that models how memory
  // reads through the tables now in force.
  std::function<void()> paging_changed;
  bool interrupts_enabled = false;
  u64 halt_stack = 0;              // the stack pointer of the last halt that moved it

  void set_cpuid(u32 leaf, u32 subleaf, cpu::cpuid_result r) { cpuid_leaves[{leaf, subleaf}] = r; }
  std::vector<port_access> writes_to(u16 first, u16 last) const;
  // A port access as the devices see it (traced), whoever performs it: the
  // processor, or a hypervisor on an SEV-ES guest's behalf.
  u32 bus_read(u16 port, u8 width);
  void bus_write(u16 port, u32 value, u8 width);
};

// The one fake processor of the test process; reset_fake_processor() puts it
// back to its initial state (tests call it in their fixture's SetUp).
fake_processor &fake();
void reset_fake_processor();

}  // namespace boot::host
