// Runs the linked protected-mode image's own machine code in this process, on
// the fake processor.
//
// The image (bootimage.elf, linked at 0 and position-independent) is loaded
// below 4 GiB, so its 32-bit code can run too, in the compatibility mode of a
// user process. It runs single-stepped: before each instruction the runner
// looks at its bytes, and the privileged ones (CPUID, RDMSR, WRMSR, MOV to and
// from control registers, RDRAND, RDTSC, XGETBV, VMGEXIT, PVALIDATE,
// RMPADJUST, TDCALL, HLT, CLI, STI, port I/O) are not executed but answered through
// the fake processor's functions, and so by whatever platform a test
// installed there. What the image code does is thus exactly what boots,
// byte for byte; only the processor around it is simulated.
//
// A run ends when the routine returns to the runner (or reaches the address
// a test stops it at); an exception from the fake (a halt, a terminated
// guest, a fatal stop) ends it too and is thrown again to the caller, as is
// a fault of the code itself.
//
// Descriptor tables are the fake's: SGDT and LGDT are answered from and into
// it, and a far jump through a selector other than the process's own two
// code segments goes to 64-bit or 32-bit code as the descriptor there says.
// Far calls and returns between those two segments run natively. Every
// switch from 32-bit to 64-bit code leaves the upper halves of the eight
// legacy registers (RSP included) holding garbage, which the processor
// leaves undefined; R8 to R15 keep their values through compatibility mode,
// but not when paging went off in between with long mode active: after such
// a trip through legacy protected mode the processor leaves them undefined
// too, and they come back holding garbage.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "boot/types.h"

namespace boot::host {

// Registers a call hands in and gets back; those a caller leaves out are 0.
struct runner_registers {
  u64 rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0,
      r13 = 0, r14 = 0, r15 = 0, rflags = 0;
  u64 rsp = 0;  // out only: where the run ended
};

class image_runner {
 public:
  image_runner(const std::string &elf_path, u64 base);
  ~image_runner();
  image_runner(const image_runner &) = delete;
  image_runner &operator=(const image_runner &) = delete;

  u64 base() const { return base_; }
  // A symbol's offset from the image's first byte; a C++ name may be given
  // unmangled ("boot::snp_cpuid_page_lookup"). Throws when it is not there.
  u64 offset(const std::string &name) const;
  u64 address(const std::string &name) const { return base_ + offset(name); }
  template <class T>
  T &var(const std::string &name, u64 image = 0) const {
    return *reinterpret_cast<T *>((image ? image : base_) + offset(name));
  }

  using registers = runner_registers;

  // Calls a 64-bit routine (System V convention); gives RAX.
  u64 call64(u64 address, std::initializer_list<u64> args = {});
  // Calls a 64-bit routine with these registers and stack arguments (the
  // seventh argument on); gives the registers it returns with.
  registers call64_with(u64 address, registers in, std::initializer_list<u64> stack = {});
  // Calls a 32-bit routine with these registers; gives those it returns with.
  registers call32(u64 address, registers in = {});
  // Calls a 32-bit routine with these stack arguments (the first at the
  // lowest address, above the return address), the stack top lowered by
  // skew bytes; the run ends on its return or when it reaches `until`.
  registers enter32(u64 address, std::initializer_list<u32> stack, u64 until, unsigned skew = 0,
                    registers in = {});
  // Enters a 32-bit exception handler as the processor does for a fault with
  // an error code raised by the instruction at site, and runs until the
  // handler returns to resume.
  registers exception32(u64 handler, u32 error_code, u64 site, u64 resume, registers in = {});
  // The same for a 64-bit handler: it returns (IRETQ) to resume.
  registers exception64(u64 handler, u64 error_code, u64 site, u64 resume, registers in = {});

  // Set: CPUID in 32-bit code raises #VC (exit code 0x72), delivered to this
  // handler as gate 29 of the 32-bit table would deliver it.
  u64 vc32_handler = 0;
  // Set: the stack pointer with which the last run first reached this
  // address goes into watched_rsp (0 when it never did).
  u64 watch = 0, watched_rsp = 0;
  unsigned long steps = 0;  // instructions of the last run
  u16 far_selector = 0;     // the selector of the last emulated far jump

 private:
  registers run(bool mode32, u64 entry, registers in, u64 stack_top, u64 marker, u64 until = 0);

  u64 base_, size_;
  u64 stack_, stack_size_;
  struct symbol {
    std::string name, demangled;
    u64 value;
  };
  std::vector<symbol> symbols_;
};

}  // namespace boot::host
