/*
 * Maps a linked image and a stack for it into this process and runs its routines there under
 * single-stepping. The public calls lay out a stack and registers and go through run(), which
 * fills the shared `current` and calls image_runner_enter. Its int3 reaches on_signal(), where
 * start() swaps the image's registers into the signal context. From then on each SIGTRAP goes to
 * step(), which lets emulate() answer instructions until one has to run natively. leave() saves
 * the results and points the context back at image_runner_resume, so run() continues. As all of
 * this shares `current`, runs cannot nest or overlap.
 */
#include "cpu/image_runner.h"

#include <cxxabi.h>
#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "boot/processor.h"
#include "cpu/fake_processor.h"

// The host side of a run: saves the callee-saved registers, loads user data
// selectors that 32-bit code can use, and traps into the runner, which
// switches to the image code; the run comes back at image_runner_resume.
asm(R"(
  .text
  .globl image_runner_enter
  .type image_runner_enter, @function
image_runner_enter:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, image_runner_host_rsp(%rip)
  movl $0x2b, %eax
  movl %eax, %ds
  movl %eax, %es
  int3
  .globl image_runner_resume
image_runner_resume:
  movq image_runner_host_rsp(%rip), %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  ret
  .size image_runner_enter, . - image_runner_enter
  .local image_runner_host_rsp
  .comm image_runner_host_rsp, 8, 8
)");

extern "C" void image_runner_enter();
// The label right after the int3: on_signal() knows the starting trap by this address, and leave()
// sends the finished run to it.
extern "C" char image_runner_resume[];

namespace boot::host {

namespace {

// The selectors Linux gives a user process: 64-bit code, 32-bit compatibility code, and data and
// stack.
constexpr u64 USER_CS64 = 0x33, USER_CS32 = 0x23, USER_SS = 0x2b;
// TF makes the processor trap after one instruction, which is what drives the stepping.
constexpr u64 FLAG_CF = 1, FLAG_TF = 1ull << 8, FLAG_IF = 1ull << 9;
constexpr unsigned long STEP_LIMIT = 50'000'000;
constexpr u64 STACK_SIZE = 0x20000;
constexpr u64 EXIT_CPUID = 0x72;
constexpr u32 MSR_EFER = 0xc0000080;
constexpr u64 EFER_LME = 1ull << 8, CR0_PG = 1ull << 31;

// One run at a time, driven from the signal handlers.
struct run_state {
  // idle: signals go to the earlier handlers. starting: the trap of image_runner_enter is
  // expected. running: a handled signal belongs to the image code.
  enum phase_t { idle, starting, running } phase = idle;
  // The mode to enter in, then the mode of the instruction last looked at; step() compares it with
  // CS to notice a switch.
  bool mode32 = false;
  image_runner::registers in{}, out{};
  // The run ends when RIP reaches marker or until, before the instruction there is executed; an
  // until of 0 means no such stop.
  u64 entry = 0, stack_top = 0, marker = 0, until = 0;
  u16 far_selector = 0;
  u64 vc32_handler = 0;
  // A watched_rsp of 0 also means "not reached yet", so a later pass over the watched address does
  // not overwrite the first value.
  u64 watch = 0, watched_rsp = 0;
  bool left_long_mode = false;  // paging went off while long mode was active
  unsigned long steps = 0;
  // An exception must not unwind out of a signal handler into the interrupted code, so it waits
  // here until run() throws it again on the ordinary stack.
  std::exception_ptr error;
} current;

// The actions in force before the constructor installed on_signal(), indexed by signal number;
// chain() and the destructor use them.
struct sigaction previous[32];
std::vector<u8> alt_stack;

// Instruction operands name registers in this order.
constexpr int GPR[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// The saved context packs several selectors into this one word, with CS in the low 16 bits;
// set_cs() therefore leaves the other bits alone.
u64 &cs_of(greg_t *g) { return reinterpret_cast<u64 &>(g[REG_CSGSFS]); }
void set_cs(greg_t *g, u64 cs) { cs_of(g) = (cs_of(g) & ~0xffffull) | cs; }

// A result written to a register: 32-bit writes clear the upper half.
void put(greg_t *g, int reg, u64 value, unsigned bytes) {
  u64 &r = reinterpret_cast<u64 &>(g[GPR[reg]]);
  // With 0x1122334455667788 in the register, writing 0xffff as 2 bytes gives 0x112233445566ffff,
  // while writing 0xffffffff as 4 bytes gives 0x00000000ffffffff.
  if (bytes == 8) r = value;
  else if (bytes == 4) r = static_cast<u32>(value);
  else if (bytes == 2) r = (r & ~0xffffull) | (value & 0xffff);
  else r = (r & ~0xffull) | (value & 0xff);
}
// Gives all 64 bits whatever the mode; users in 32-bit mode have to cut the value themselves.
u64 get(greg_t *g, int reg) { return static_cast<u64>(g[GPR[reg]]); }

std::string describe(const u8 *pc) {
  std::ostringstream s;
  s << "at 0x" << std::hex << reinterpret_cast<u64>(pc) << ":";
  for (int i = 0; i < 6; i++) s << " " << static_cast<unsigned>(pc[i]);
  return s.str();
}

// Ends the run by rewriting the signal context. RSP and the callee-saved registers need no
// restoring here, because the code at image_runner_resume reloads them from the host stack.
void leave(greg_t *g) {
  image_runner::registers &o = current.out;
  o.rax = g[REG_RAX], o.rbx = g[REG_RBX], o.rcx = g[REG_RCX], o.rdx = g[REG_RDX];
  o.rsi = g[REG_RSI], o.rdi = g[REG_RDI], o.rbp = g[REG_RBP];
  o.r8 = g[REG_R8], o.r9 = g[REG_R9], o.r10 = g[REG_R10], o.r11 = g[REG_R11];
  o.r12 = g[REG_R12], o.r13 = g[REG_R13], o.r14 = g[REG_R14], o.r15 = g[REG_R15];
  o.rflags = g[REG_EFL] & ~FLAG_TF;
  o.rsp = g[REG_RSP];
  g[REG_RIP] = reinterpret_cast<greg_t>(image_runner_resume);
  // The image may stop in 32-bit code, but image_runner_resume is 64-bit code.
  set_cs(g, USER_CS64);
  // With TF left on, the next host instruction would trap while the phase is idle and end up in
  // chain().
  g[REG_EFL] &= ~FLAG_TF;
  current.phase = run_state::idle;
}

// The stack pointer is computed in 32 bits, which drops any upper half: from 0 it wraps to
// 0xfffffffc.
void push32(greg_t *g, u32 v) {
  g[REG_RSP] = static_cast<u32>(g[REG_RSP] - 4);
  *reinterpret_cast<u32 *>(g[REG_RSP]) = v;
}

// A value at any address: instruction bytes and far pointers need not be
// aligned.
template <class T>
T load(const void *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The memory operand of the ModRM byte at p (32-bit or 64-bit addressing);
// p moves past it and its displacement. RIP-relative operands count from
// the instruction's end, which is p afterwards: the instructions decoded
// here have nothing after their operand.
u64 memory_operand(greg_t *g, const u8 *&p, unsigned rex) {
  // Callers have ruled out mod 3, the register form, so rm 4 below does mean that a SIB byte
  // follows.
  u8 modrm = *p++;
  unsigned mod = modrm >> 6, rm = modrm & 7;
  u64 ea = 0;
  bool rip_relative = false;
  if (rm == 4) {
    u8 sib = *p++;
    // Index 4 means "no index", but with REX.X it becomes 12, which is R12 and valid; hence the
    // test after merging the bit. SIB 0x88 gives scale 2, index 1, base 0: RCX * 4 + RAX.
    unsigned base = sib & 7, index = ((sib >> 3) & 7) | (rex & 2 ? 8 : 0);
    if (index != 4) ea += get(g, index) << (sib >> 6);
    // Base 5 with mod 0 stands for a 32-bit displacement without a base register.
    if (base == 5 && mod == 0) ea += static_cast<u64>(static_cast<s64>(load<s32>(p))), p += 4;
    else ea += get(g, base | (rex & 1 ? 8 : 0));
  } else if (rm == 5 && mod == 0) {
    // The same encoding is an absolute address in 32-bit code and relative to RIP in 64-bit code.
    ea = static_cast<u64>(static_cast<s64>(load<s32>(p)));
    p += 4;
    rip_relative = !current.mode32;
  } else {
    ea = get(g, rm | (rex & 1 ? 8 : 0));
  }
  // Displacements are sign-extended: a byte of 0xf8 subtracts 8.
  if (mod == 1) ea += static_cast<u64>(static_cast<s64>(static_cast<s8>(*p++)));
  if (mod == 2) ea += static_cast<u64>(static_cast<s64>(load<s32>(p))), p += 4;
  if (rip_relative) ea += reinterpret_cast<u64>(p);
  // 32-bit addresses wrap at 4 GiB, and the cut also removes whatever the upper register halves
  // held.
  return current.mode32 ? static_cast<u32>(ea) : ea;
}

// A far jump into a segment of the fake's descriptor table: 64-bit code
// when the descriptor's L bit is set, 32-bit code otherwise.
void far_jump(greg_t *g, u16 selector, u64 offset) {
  const cpu::descriptor_pointer &gdt = fake().gdt;
  // The low three selector bits are not part of the table offset, and the limit names the last
  // valid byte: selector 0x10 covers bytes 0x10 to 0x17, so the limit must be at least 0x17.
  if ((selector & ~7u) + 7u > gdt.limit)
    throw std::runtime_error("far jump through selector " + std::to_string(selector) +
                             ", beyond the descriptor table's limit");
  // The base is used directly as an address in this process, so the table must lie in mapped
  // memory.
  u64 d = load<u64>(reinterpret_cast<const void *>(gdt.base + (selector & ~7u)));
  // CODE covers two bits, "not a system descriptor" and "executable". For example
  // 0x00af9a000000ffff passes both checks and has LONG set, while 0x00cf9a000000ffff passes and
  // selects 32-bit code.
  constexpr u64 PRESENT = 1ull << 47, CODE = 3ull << 43, LONG = 1ull << 53;
  if ((d & PRESENT) == 0 || (d & CODE) != CODE)
    throw std::runtime_error("far jump through selector " + std::to_string(selector) + ", not a present code segment");
  current.far_selector = selector;
  // The processor knows nothing of the fake's table, so one of the process's own code selectors is
  // loaded instead and the requested one is kept in far_selector.
  set_cs(g, d & LONG ? USER_CS64 : USER_CS32);
  g[REG_RIP] = static_cast<greg_t>(offset);
}

// What a switch from 32-bit to 64-bit code leaves in the upper halves;
// after a trip through legacy protected mode R8 to R15 are lost too.
void poison_upper_halves(greg_t *g) {
  // A value of 0x12345678 becomes 0xbad0dead12345678, which is no canonical address: 64-bit code
  // that uses the register as a pointer without clearing the upper half first faults.
  for (int r : {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP})
    g[r] = static_cast<greg_t>(0xbad0dead00000000ull | static_cast<u32>(g[r]));
  if (!current.left_long_mode) return;
  for (int r : {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15})
    g[r] = static_cast<greg_t>(0xbad0dead0bad0deaull);
  current.left_long_mode = false;
}

// The instruction at RIP when it is one the runner answers: answers it and
// moves RIP on (or into an exception handler). False: it runs natively.
bool emulate(greg_t *g) {
  const u8 *pc = reinterpret_cast<const u8 *>(g[REG_RIP]);
  const u8 *p = pc;
  bool opsize = false, rep = false, repne = false;
  unsigned rex = 0;
  // Legacy prefixes may come in any order and repeat; a REX prefix has to stand directly before
  // the opcode and is taken after them.
  for (;; p++) {
    if (*p == 0x66) opsize = true;
    else if (*p == 0xf3) rep = true;
    else if (*p == 0xf2) repne = true;
    else break;
  }
  // In 32-bit code the bytes 0x40 to 0x4f are INC and DEC, not prefixes.
  if (!current.mode32 && (*p & 0xf0) == 0x40) rex = *p++;
  // The distance counts from pc, so prefixes are included: for 66 ED, p is pc + 1, and done(p + 1)
  // moves RIP by 2.
  auto done = [&](const u8 *end) { g[REG_RIP] += end - pc; return true; };
  u64 rax = g[REG_RAX], rcx = g[REG_RCX], rdx = g[REG_RDX];
  // REX.W wins over the 0x66 prefix.
  unsigned opbytes = (rex & 8) ? 8 : opsize ? 2 : 4;

  switch (p[0]) {
    case 0xf4:
      cpu::halt_forever();
    case 0xfa:
      // User code cannot change the real interrupt flag, so its state is kept in the fake.
      fake().interrupts_enabled = false;
      return done(p + 1);
    case 0xfb:
      fake().interrupts_enabled = true;
      return done(p + 1);
    case 0xff:
      // A far jump (FF /5, m16:32) into a segment of the fake's table.
      if (current.mode32 && ((p[1] >> 3) & 7) == 5 && (p[1] >> 6) != 3) {
        // Only the operand's address matters here; where q ends up is not needed, since the jump
        // replaces RIP.
        const u8 *q = p + 1;
        const u8 *operand = reinterpret_cast<const u8 *>(memory_operand(g, q, rex));
        // The far pointer holds the 32-bit offset first and the selector after it.
        u16 selector = load<u16>(operand + 4);
        // The process's own segments exist in the real descriptor table, so the processor can make
        // this jump itself; step() sees the new CS at the next trap.
        if (selector == USER_CS32 || selector == USER_CS64) return false;
        far_jump(g, selector, load<u32>(operand));
        return true;
      }
      return false;
    case 0xe4: case 0xe5: case 0xec: case 0xed: {
      // Opcodes below 0xe8 carry the port in the next byte, the others take it from DX; the low
      // opcode bit picks one byte or the operand size. E4 60 reads one byte from port 0x60 and is
      // 2 bytes long.
      u16 port = p[0] < 0xe8 ? p[1] : static_cast<u16>(rdx);
      unsigned bytes = p[0] & 1 ? (opsize ? 2 : 4) : 1;
      u32 v = bytes == 1 ? cpu::in8(port) : bytes == 2 ? cpu::in16(port) : cpu::in32(port);
      // A 1- or 2-byte read keeps the rest of RAX, a 4-byte read clears the upper half.
      put(g, 0, v, bytes);
      return done(p + (p[0] < 0xe8 ? 2 : 1));
    }
    case 0xe6: case 0xe7: case 0xee: case 0xef: {
      u16 port = p[0] < 0xe8 ? p[1] : static_cast<u16>(rdx);
      unsigned bytes = p[0] & 1 ? (opsize ? 2 : 4) : 1;
      if (bytes == 1) cpu::out8(static_cast<u8>(rax), port);
      else if (bytes == 2) cpu::out16(static_cast<u16>(rax), port);
      else cpu::out32(static_cast<u32>(rax), port);
      return done(p + (p[0] < 0xe8 ? 2 : 1));
    }
    case 0x0f:
      break;
    default:
      return false;
  }

  switch (p[1]) {
    case 0xa2:
      // The frame is pushed by hand and RIP set to the handler, whose first instruction step()
      // then examines in its next round.
      if (current.mode32 && current.vc32_handler) {
        // #VC: a fault, so the saved EIP is the CPUID's own.
        push32(g, static_cast<u32>(g[REG_EFL] | FLAG_TF));
        // Pushed downwards, so the handler finds the error code at the lowest address, then EIP,
        // CS and EFLAGS.
        push32(g, USER_CS32);
        push32(g, static_cast<u32>(g[REG_RIP]));
        push32(g, EXIT_CPUID);
        g[REG_RIP] = current.vc32_handler;
        return true;
      } else {
        cpu::cpuid_result r = cpu::cpuid(static_cast<u32>(rax), static_cast<u32>(rcx));
        // Register numbers follow the instruction encoding, where EBX is 3, ECX is 1 and EDX is 2.
        put(g, 0, r.eax, 4), put(g, 3, r.ebx, 4), put(g, 1, r.ecx, 4), put(g, 2, r.edx, 4);
        return done(p + 2);
      }
    case 0x30:
      // The value is EDX:EAX; the shift pushes out whatever the upper half of RDX held.
      cpu::write_msr(static_cast<u32>(rcx), rdx << 32 | static_cast<u32>(rax));
      return done(p + 2);
    case 0x32: {
      u64 v = cpu::read_msr(static_cast<u32>(rcx));
      put(g, 0, v, 4), put(g, 2, v >> 32, 4);
      return done(p + 2);
    }
    case 0x31: {
      u64 v = cpu::rdtsc();
      put(g, 0, v, 4), put(g, 2, v >> 32, 4);
      return done(p + 2);
    }
    case 0x01:
      if (p[2] == 0xd0) {
        u64 v = cpu::xgetbv(static_cast<u32>(rcx));
        put(g, 0, v, 4), put(g, 2, v >> 32, 4);
        return done(p + 3);
      }
      // The prefix is part of the opcode: without F3 these bytes are a different instruction and
      // are left to run natively.
      if (p[2] == 0xd9 && rep) {
        cpu::vmgexit_regs r{rax, rcx, rdx, static_cast<u64>(g[REG_R8]), static_cast<u64>(g[REG_R9])};
        cpu::vmgexit(&r);
        g[REG_RAX] = r.rax, g[REG_RCX] = r.rcx, g[REG_RDX] = r.rdx;
        // 32-bit code cannot reach R8 and R9, so they keep their values.
        if (!current.mode32) g[REG_R8] = r.r8, g[REG_R9] = r.r9;
        return done(p + 3);
      }
      if (p[2] == 0xff && repne) {
        u64 va = current.mode32 ? static_cast<u32>(rax) : rax;
        cpu::pvalidate_result r = cpu::pvalidate(va, static_cast<u32>(rcx), rdx & 1);
        put(g, 0, r.status, 4);
        // The carry flag reports that the page's validated state did not change, separately from
        // the status in EAX.
        g[REG_EFL] = (g[REG_EFL] & ~FLAG_CF) | (r.unchanged ? FLAG_CF : 0);
        return done(p + 3);
      }
      if (p[2] == 0xfe && rep) {
        u64 va = current.mode32 ? static_cast<u32>(rax) : rax;
        put(g, 0, cpu::rmpadjust(va, static_cast<u32>(rcx), rdx), 4);
        return done(p + 3);
      }
      if (p[2] == 0xcc && opsize && !current.mode32) {  // TDCALL: the leaf in RAX, 13 registers both ways
        // The loops below walk tdx_regs as an array of u64 starting at rcx, so this list must stay
        // in the order of its fields.
        u64 *regs_in_order[] = {
            reinterpret_cast<u64 *>(&g[REG_RCX]), reinterpret_cast<u64 *>(&g[REG_RDX]),
            reinterpret_cast<u64 *>(&g[REG_R8]),  reinterpret_cast<u64 *>(&g[REG_R9]),
            reinterpret_cast<u64 *>(&g[REG_R10]), reinterpret_cast<u64 *>(&g[REG_R11]),
            reinterpret_cast<u64 *>(&g[REG_R12]), reinterpret_cast<u64 *>(&g[REG_R13]),
            reinterpret_cast<u64 *>(&g[REG_R14]), reinterpret_cast<u64 *>(&g[REG_R15]),
            reinterpret_cast<u64 *>(&g[REG_RBX]), reinterpret_cast<u64 *>(&g[REG_RDI]),
            reinterpret_cast<u64 *>(&g[REG_RSI])};
        tdx_regs r;
        u64 *field = &r.rcx;
        for (u64 *reg : regs_in_order) *field++ = *reg;
        g[REG_RAX] = static_cast<greg_t>(cpu::tdcall(rax, &r));
        field = &r.rcx;
        for (u64 *reg : regs_in_order) *reg = *field++;
        return done(p + 3);
      }
      // SGDT (/0) and LGDT (/2): a 16-bit limit, then a base of the mode's
      // width.
      if ((p[2] >> 6) != 3 && (((p[2] >> 3) & 7) == 0 || ((p[2] >> 3) & 7) == 2)) {
        bool lgdt = ((p[2] >> 3) & 7) == 2;
        const u8 *q = p + 2;
        u8 *operand = reinterpret_cast<u8 *>(memory_operand(g, q, rex));
        cpu::descriptor_pointer &gdt = fake().gdt;
        unsigned base_bytes = current.mode32 ? 4 : 8;
        if (lgdt) {
          gdt.limit = load<u16>(operand);
          // Cleared first because 32-bit code loads only four bytes of the base, which must not
          // leave an old upper half behind.
          gdt.base = 0;
          std::memcpy(&gdt.base, operand + 2, base_bytes);
        } else {
          std::memcpy(operand, &gdt.limit, 2);
          std::memcpy(operand + 2, &gdt.base, base_bytes);
        }
        // memory_operand() has moved q past the SIB byte and displacement, so the length is right
        // for each addressing form.
        return done(q);
      }
      return false;
    case 0x20:
    case 0x22: {
      u8 modrm = p[2];
      // ModRM 0xd8 gives control register 3 and general register 0, RAX; REX.R extends the first
      // number and REX.B the second.
      unsigned cr = ((modrm >> 3) & 7) | (rex & 4 ? 8 : 0), reg = (modrm & 7) | (rex & 1 ? 8 : 0);
      // These moves take their width from the mode, not from an operand size prefix.
      unsigned bytes = current.mode32 ? 4 : 8;
      if (p[1] == 0x20) {
        u64 v = cr == 0 ? cpu::read_cr0() : cr == 2 ? cpu::read_cr2() : cr == 3 ? cpu::read_cr3() : cpu::read_cr4();
        put(g, reg, v, bytes);
      } else {
        u64 v = bytes == 4 ? static_cast<u32>(get(g, reg)) : get(g, reg);
        // Must come before the write, as it compares the old paging bit with the new one. The note
        // lasts until the next switch to 64-bit code, where poison_upper_halves() uses it.
        if (cr == 0 && (cpu::read_cr0() & CR0_PG) && !(v & CR0_PG) && (cpu::read_msr(MSR_EFER) & EFER_LME))
          current.left_long_mode = true;
        // A write to another control register is left to run natively, where user mode faults on
        // it and the run ends with that error.
        if (cr == 0) cpu::write_cr0(v);
        else if (cr == 3) cpu::write_cr3(v);
        else if (cr == 4) cpu::write_cr4(v);
        else return false;
      }
      return done(p + 3);
    }
    case 0xc7:
      // Only the register form of /6 is RDRAND; other uses of this opcode, such as CMPXCHG8B, run
      // natively.
      if (((p[2] >> 3) & 7) == 6 && (p[2] >> 6) == 3) {
        u64 v = 0;
        bool ok = cpu::rdrand64(&v);
        // A failed RDRAND gives 0 with the carry flag clear, which is how the code tells it from a
        // random 0.
        put(g, (p[2] & 7) | (rex & 1 ? 8 : 0), ok ? v : 0, opbytes);
        g[REG_EFL] = (g[REG_EFL] & ~FLAG_CF) | (ok ? FLAG_CF : 0);
        return done(p + 3);
      }
      return false;
    default:
      return false;
  }
}

// Answers privileged instructions until the next one runs natively, or the
// routine returns to the runner.
void step(greg_t *g) {
  try {
    for (;;) {
      bool mode32 = (cs_of(g) & 0xffff) == USER_CS32;
      // Compares with the mode of the previous instruction, so native far returns are noticed as
      // well as emulated jumps. It comes before the end and watch checks, so the results and
      // watched_rsp already show the garbage.
      if (current.mode32 && !mode32) poison_upper_halves(g);
      current.mode32 = mode32;
      u64 rip = static_cast<u64>(g[REG_RIP]);
      if (rip == current.marker || (current.until && rip == current.until)) return leave(g);
      if (rip == current.watch && !current.watched_rsp) current.watched_rsp = g[REG_RSP];
      // Counts native and emulated instructions alike; a REP string instruction run natively
      // traps, and so counts, once per iteration.
      if (++current.steps > STEP_LIMIT) throw std::runtime_error("image code ran away");
      if (!emulate(g)) break;
    }
    // Lets exactly one native instruction run after the handler returns, and then SIGTRAP leads
    // back here.
    g[REG_EFL] |= FLAG_TF;
  } catch (...) {
    current.error = std::current_exception();
    leave(g);
  }
}

void start(greg_t *g) {
  const auto &in = current.in;
  g[REG_RAX] = in.rax, g[REG_RBX] = in.rbx, g[REG_RCX] = in.rcx, g[REG_RDX] = in.rdx;
  g[REG_RSI] = in.rsi, g[REG_RDI] = in.rdi, g[REG_RBP] = in.rbp;
  g[REG_R8] = in.r8, g[REG_R9] = in.r9, g[REG_R10] = in.r10, g[REG_R11] = in.r11;
  g[REG_R12] = in.r12, g[REG_R13] = in.r13, g[REG_R14] = in.r14, g[REG_R15] = in.r15;
  // Bit 1 stays set and IF ends up clear, so an input of 0 becomes 0x002; step() adds TF.
  g[REG_EFL] = (in.rflags | 0x202) & ~FLAG_IF;
  g[REG_RSP] = current.stack_top;
  g[REG_RIP] = current.entry;
  set_cs(g, current.mode32 ? USER_CS32 : USER_CS64);
  // Set before step(), which may finish the run at once and put the phase back to idle.
  current.phase = run_state::running;
  step(g);
}

// Passes a signal that does not belong to a run to the action that was installed before. Without a
// handler there, the default action is restored, and a faulting instruction that is run again on
// return then meets it.
void chain(int sig, siginfo_t *info, void *ctx) {
  const struct sigaction &p = previous[sig];
  if ((p.sa_flags & SA_SIGINFO) && p.sa_sigaction) return p.sa_sigaction(sig, info, ctx);
  if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN && p.sa_handler) return p.sa_handler(sig);
  signal(sig, SIG_DFL);
}

void on_signal(int sig, siginfo_t *info, void *ctx) {
  // Changes made to these saved registers take effect when the handler returns; this is how the
  // runner switches between host and image code.
  greg_t *g = static_cast<ucontext_t *>(ctx)->uc_mcontext.gregs;
  // After an int3, RIP points to the byte behind it, which tells this trap from other breakpoints.
  if (sig == SIGTRAP && current.phase == run_state::starting &&
      g[REG_RIP] == reinterpret_cast<greg_t>(image_runner_resume))
    return start(g);
  if (current.phase != run_state::running) return chain(sig, info, ctx);
  if (sig == SIGTRAP) return step(g);
  // The image code itself faulted: the run ends with the fault.
  current.error = std::make_exception_ptr(std::runtime_error(
      std::string("image code faulted (signal ") + std::to_string(sig) + ") " +
      describe(reinterpret_cast<const u8 *>(g[REG_RIP]))));
  leave(g);
}

std::vector<u8> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Maps zeroed memory at exactly this address or throws. MAP_FIXED_NOREPLACE refuses to overwrite
// an existing mapping; a kernel that does not know the flag may choose another place, hence the
// comparison and the munmap.
void *map_fixed(u64 at, u64 size) {
  void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void *>(at)) {
    if (p != MAP_FAILED) munmap(p, size);
    throw std::runtime_error("cannot map memory for the image runner");
  }
  return p;
}

}  // namespace

image_runner::image_runner(const std::string &elf_path, u64 base) : base_(base) {
  std::vector<u8> file = read_file(elf_path);
  auto *eh = reinterpret_cast<const Elf64_Ehdr *>(file.data());
  if (file.size() < sizeof *eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG)) throw std::runtime_error("not ELF");
  auto *ph = reinterpret_cast<const Elf64_Phdr *>(file.data() + eh->e_phoff);
  // The highest end of a loadable segment, rounded up to whole pages below: 0x12345 becomes
  // 0x13000.
  u64 end = 0;
  for (int i = 0; i < eh->e_phnum; i++)
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr + ph[i].p_memsz > end) end = ph[i].p_vaddr + ph[i].p_memsz;
  size_ = (end + 0xfff) & ~0xfffull;
  map_fixed(base_, size_);
  // Only the bytes present in the file are copied; the rest of a segment, its zero-initialised
  // data, is zero from the fresh mapping.
  for (int i = 0; i < eh->e_phnum; i++)
    if (ph[i].p_type == PT_LOAD) std::memcpy(reinterpret_cast<void *>(base_ + ph[i].p_vaddr), file.data() + ph[i].p_offset, ph[i].p_filesz);

  auto *sh = reinterpret_cast<const Elf64_Shdr *>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    // An image stripped of its symbol table still loads, but offset() then finds no name.
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    auto *syms = reinterpret_cast<const Elf64_Sym *>(file.data() + sh[i].sh_offset);
    // For a symbol table, sh_link is the index of the section that holds its strings.
    const char *names = reinterpret_cast<const char *>(file.data() + sh[sh[i].sh_link].sh_offset);
    for (u64 j = 0; j < sh[i].sh_size / sizeof(Elf64_Sym); j++) {
      std::string name = names + syms[j].st_name, demangled;
      int status = 0;
      // Gives null for names that are not mangled C++ names; their demangled form stays empty.
      if (char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
        demangled = d;
        // Drops the parameter list, so "boot::f(int)" is found as "boot::f"; overloads therefore
        // share one name.
        demangled = demangled.substr(0, demangled.find('('));
        std::free(d);
      }
      symbols_.push_back({name, demangled, syms[j].st_value});
    }
  }

  // The stack below the image, and a signal stack the handlers run on.
  stack_size_ = STACK_SIZE;
  stack_ = base_ - stack_size_;
  map_fixed(stack_, stack_size_);
  *reinterpret_cast<u8 *>(stack_) = 0xf4;  // the runner's return address
  // The handlers need their own stack because the image's RSP may hold garbage, where the kernel
  // could not store a signal frame.
  alt_stack.resize(1 << 20);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  // A signal stack belongs to the calling thread, so runs have to be made on the thread that built
  // the runner.
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  // SA_NODEFER leaves the signal unblocked in its own handler: when an emulated instruction's
  // operand address is bad, the fault inside emulate() reaches on_signal() again and ends the run.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTRAP, SIGSEGV, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &sa, &previous[sig]);
}

image_runner::~image_runner() {
  // The handlers are removed before the signal stack they run on and the memory they work with.
  for (int sig : {SIGTRAP, SIGSEGV, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &previous[sig], nullptr);
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(reinterpret_cast<void *>(stack_), stack_size_);
  munmap(reinterpret_cast<void *>(base_), size_);
}

// Exact linker names take precedence over demangled ones, and among equals the first in the table
// wins.
u64 image_runner::offset(const std::string &name) const {
  for (const auto &s : symbols_)
    if (s.name == name) return s.value;
  for (const auto &s : symbols_)
    if (s.demangled == name) return s.value;
  throw std::runtime_error("no symbol " + name + " in the image");
}

image_runner::registers image_runner::run(bool mode32, u64 entry, registers in, u64 stack_top, u64 marker,
                                         u64 until) {
  run_state &r = current;
  // Clears what the last run left, such as its error, step count and watched stack pointer.
  r = run_state{};
  r.mode32 = mode32;
  r.until = until;
  r.in = in;
  r.entry = entry;
  r.stack_top = stack_top;
  r.marker = marker;
  r.vc32_handler = vc32_handler;
  r.watch = watch;
  r.phase = run_state::starting;
  image_runner_enter();
  // Copied out before the error is thrown again, so a test can still read them after a run that
  // ended in an exception.
  steps = r.steps;
  far_selector = r.far_selector;
  watched_rsp = r.watched_rsp;
  if (r.error) std::rethrow_exception(r.error);
  return r.out;
}

u64 image_runner::call64(u64 address, std::initializer_list<u64> args) {
  if (args.size() > 6) throw std::invalid_argument("at most six arguments");
  registers in{};
  // The integer argument registers in the order of the System V convention.
  u64 *slots[] = {&in.rdi, &in.rsi, &in.rdx, &in.rcx, &in.r8, &in.r9};
  unsigned i = 0;
  for (u64 a : args) *slots[i++] = a;
  // The slot holds stack_ as the return address, which is also the marker: the routine's final RET
  // makes RIP equal to it and ends the run.
  u64 top = stack_ + stack_size_ - 8;  // aligned as after a call
  *reinterpret_cast<u64 *>(top) = stack_;
  return run(false, address, in, top, stack_).rax;
}

image_runner::registers image_runner::call64_with(u64 address, registers in, std::initializer_list<u64> stack) {
  // An odd number of words needs 8 bytes of padding: one word takes 16 + 8 = 24 bytes and two take
  // 24, so RSP is 8 past a multiple of 16 in both cases.
  u64 top = stack_ + stack_size_ - 8 * (stack.size() + 1) - (stack.size() % 2 ? 8 : 0);  // aligned as after a call
  u64 *slot = reinterpret_cast<u64 *>(top);
  *slot++ = stack_;
  for (u64 word : stack) *slot++ = word;
  return run(false, address, in, top, stack_);
}

image_runner::registers image_runner::enter32(u64 address, std::initializer_list<u32> stack, u64 until,
                                              unsigned skew, registers in) {
  // Rounded down to a multiple of 4: two words and a skew of 5 need 17 bytes and put the top 20
  // below the stack's end.
  u64 top = (stack_ + stack_size_ - skew - 4 * (stack.size() + 1)) & ~3ull;
  u32 *slot = reinterpret_cast<u32 *>(top);
  *slot++ = static_cast<u32>(stack_);
  for (u32 word : stack) *slot++ = word;
  return run(true, address, in, top, stack_, until);
}

image_runner::registers image_runner::call32(u64 address, registers in) {
  u64 top = stack_ + stack_size_ - 4;
  *reinterpret_cast<u32 *>(top) = static_cast<u32>(stack_);
  return run(true, address, in, top, stack_);
}

image_runner::registers image_runner::exception32(u64 handler, u32 error_code, u64 site, u64 resume, registers in) {
  // The frame the processor pushes; the flags in it keep single-stepping on
  // after the handler's return.
  u64 top = stack_ + stack_size_ - 16;
  // The saved EIP is site while the run ends at resume, so the handler has to move it on: past a
  // two-byte CPUID at 0x1000, resume would be 0x1002.
  u32 *frame = reinterpret_cast<u32 *>(top);
  frame[0] = error_code;
  frame[1] = static_cast<u32>(site);
  frame[2] = USER_CS32;
  frame[3] = static_cast<u32>((in.rflags | 0x202 | FLAG_TF) & ~FLAG_IF);
  return run(true, handler, in, top, resume);
}

image_runner::registers image_runner::exception64(u64 handler, u64 error_code, u64 site, u64 resume, registers in) {
  // The frame the processor pushes in 64-bit mode, from a 16-byte aligned
  // stack pointer: SS, RSP, RFLAGS, CS, RIP, then the error code. The flags
  // in it keep single-stepping on after IRETQ.
  u64 interrupted = stack_ + stack_size_ - 64;
  // Six 8-byte words below a 16-byte aligned address, so the handler starts with an aligned RSP as
  // well.
  u64 *frame = reinterpret_cast<u64 *>(interrupted - 48);
  frame[0] = error_code;
  frame[1] = site;
  frame[2] = USER_CS64;
  frame[3] = (in.rflags | 0x202 | FLAG_TF) & ~FLAG_IF;
  // IRETQ pops RSP and SS even without a change of privilege, so both must be valid here.
  frame[4] = interrupted;
  frame[5] = USER_SS;
  return run(false, handler, in, reinterpret_cast<u64>(frame), resume);
}

}  // namespace boot::host
