/*
 * Stands in for the processor's privileged instructions by acting on one global fake_processor
 * that tests configure and inspect. With a #VC handler installed, CPUID, RDTSC and port accesses
 * are raised as exceptions and take their results from the frame the handler leaves; without one
 * they are answered from the fake's tables, counters and port bus. VMGEXIT, PVALIDATE, RMPADJUST
 * and TDCALL go to hooks and count as undefined instructions while no hook is set. The halts
 * throw, so control comes back to the test.
 */
#include "cpu/fake_processor.h"

#include <stdexcept>

namespace boot::host {

namespace {
fake_processor the_fake;

// The bytes of the instructions the fake runs, as a #VC handler finds them at
// the saved instruction pointer. Each stands in 16 bytes of code, as in a
// program, so a handler may read the 15 an instruction can have.
struct instruction {
  u8 bytes[16];
  u8 length;
};
constexpr instruction CPUID_BYTES{{0x0f, 0xa2}, 2};
constexpr instruction RDTSC_BYTES{{0x0f, 0x31}, 2};
// The 0x66 prefix is what makes the 0xed and 0xef forms 16 bits wide, so those take two bytes
// where the 8-bit and 32-bit forms take one.
constexpr instruction IN8_BYTES{{0xec}, 1}, IN16_BYTES{{0x66, 0xed}, 2}, IN32_BYTES{{0xed}, 1};
constexpr instruction OUT8_BYTES{{0xee}, 1}, OUT16_BYTES{{0x66, 0xef}, 2}, OUT32_BYTES{{0xef}, 1};
constexpr u64 EXIT_RDTSC = 0x6e, EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b;

// Raises #VC until the handler has moved past the instruction, as the
// processor re-executes (and re-faults on) an instruction left in place.
vc_frame raise_vc(u64 exit_code, const instruction &code, vc_frame frame) {
  const u8 *insn = code.bytes;
  // Static, so that it spans calls: a handler that itself runs CPUID, RDTSC or a port access comes
  // back in here with depth 1 and is stopped instead of recursing.
  static unsigned depth;
  if (depth) throw std::logic_error("#VC raised inside the #VC handler");
  frame.rip = reinterpret_cast<u64>(insn);
  // The frame carries over from one try to the next, so register changes made by a handler that
  // left RIP alone are still there when it is called again.
  for (unsigned tries = 0; frame.rip == reinterpret_cast<u64>(insn); tries++) {
    if (tries == 1u << 16) throw std::logic_error("#VC handler never completes the instruction");
    depth++;
    try {
      the_fake.vc_exception(exit_code, frame);
    } catch (...) {
      // A handler may leave by throwing, as the halts do. Without this step depth would stay at 1
      // and every later #VC would be taken for a nested one.
      depth--;
      throw;
    }
    depth--;
  }
  if (frame.rip != reinterpret_cast<u64>(insn) + code.length) throw std::logic_error("#VC handler skipped a wrong length");
  return frame;
}

u32 port_in_vc(u16 port, u8 width) {
  vc_frame f{};
  f.rdx = port;
  if (width == 1) f = raise_vc(EXIT_IOIO, IN8_BYTES, f);
  else if (width == 2) f = raise_vc(EXIT_IOIO, IN16_BYTES, f);
  else f = raise_vc(EXIT_IOIO, IN32_BYTES, f);
  return static_cast<u32>(f.rax);
}

void port_out_vc(u16 port, u32 value, u8 width) {
  vc_frame f{};
  f.rdx = port;
  f.rax = value;
  if (width == 1) raise_vc(EXIT_IOIO, OUT8_BYTES, f);
  else if (width == 2) raise_vc(EXIT_IOIO, OUT16_BYTES, f);
  else raise_vc(EXIT_IOIO, OUT32_BYTES, f);
}

// The choice between #VC and the bus is made here and in port_out. bus_read and bus_write never
// raise #VC, so a hypervisor model can call them to serve a guest's port request.
u32 port_in(u16 port, u8 width) { return the_fake.vc_exception ? port_in_vc(port, width) : the_fake.bus_read(port, width); }
void port_out(u16 port, u32 value, u8 width) {
  if (the_fake.vc_exception) port_out_vc(port, value, width);
  else the_fake.bus_write(port, value, width);
}
}  // namespace

fake_processor &fake() { return the_fake; }
// Replaces the hooks along with the registers and traces, so a platform model that installed hooks
// earlier is no longer connected afterwards.
void reset_fake_processor() { the_fake = fake_processor{}; }

u32 fake_processor::bus_read(u16 port, u8 width) {
  // Width 4 is set apart because shifting a 32-bit one by 32 is undefined. With no device hook the
  // read gives all ones, such as 0xff for one byte.
  u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  u32 v = port_in ? port_in(port, width) & mask : mask;
  if (trace_ports) port_trace.push_back({port_access::in, width, port, v});
  return v;
}

void fake_processor::bus_write(u16 port, u32 value, u8 width) {
  // Recorded before the device hook runs, so the write is in the trace even if the hook throws.
  if (trace_ports) port_trace.push_back({port_access::out, width, port, value});
  if (port_out) port_out(port, value, width);
}

std::vector<port_access> fake_processor::writes_to(u16 first, u16 last) const {
  std::vector<port_access> out;
  for (const auto &a : port_trace)
    if (a.kind == port_access::out && a.port >= first && a.port <= last) out.push_back(a);
  return out;
}

}  // namespace boot::host

namespace boot::cpu {

cpuid_result cpuid(u32 leaf, u32 subleaf) {
  host::fake().cpuid_calls++;
  if (host::fake().vc_exception) {
    host::vc_frame f{};
    f.rax = leaf;
    f.rcx = subleaf;
    f = host::raise_vc(host::EXIT_CPUID, host::CPUID_BYTES, f);
    return {static_cast<u32>(f.rax), static_cast<u32>(f.rbx), static_cast<u32>(f.rcx), static_cast<u32>(f.rdx)};
  }
  // The match is on the exact leaf and subleaf pair; a leaf set for subleaf 0 alone reads as zeros
  // for subleaf 1.
  auto it = host::fake().cpuid_leaves.find({leaf, subleaf});
  return it == host::fake().cpuid_leaves.end() ? cpuid_result{0, 0, 0, 0} : it->second;
}
u64 read_msr(u32 msr) {
  auto it = host::fake().msrs.find(msr);
  return it == host::fake().msrs.end() ? 0 : it->second;
}
void write_msr(u32 msr, u64 value) {
  host::fake().msrs[msr] = value;
  // The value is stored first, so a hook that reads the MSR back sees the new one.
  if (host::fake().msr_written) host::fake().msr_written(msr, value);
}
u64 read_cr0() { return host::fake().cr0; }
u64 read_cr2() { return host::fake().cr2; }
u64 read_cr3() { return host::fake().cr3; }
u64 read_cr4() { return host::fake().cr4; }
void write_cr0(u64 v) {
  host::fake().cr0 = v;
  // Runs after the register has changed, since the hook may look at the new paging state through
  // the fake.
  if (host::fake().paging_changed) host::fake().paging_changed();
}
void write_cr3(u64 v) {
  host::fake().cr3 = v;
  host::fake().cr3_writes.push_back(v);
  if (host::fake().paging_changed) host::fake().paging_changed();
}
void write_cr4(u64 v) { host::fake().cr4 = v; }
bool rdrand64(u64 *value) {
  auto &f = host::fake();
  f.rdrand_calls++;
  if (f.rdrand_script.empty()) return false;
  auto next = f.rdrand_script.front();
  f.rdrand_script.pop_front();
  // An empty script entry is one failed attempt and is used up, so a retry moves on to the next.
  // On failure *value is left untouched.
  if (!next) return false;
  *value = *next;
  return true;
}
u64 rdtsc() {
  auto &f = host::fake();
  if (f.vc_exception) {
    host::vc_frame r = host::raise_vc(host::EXIT_RDTSC, host::RDTSC_BYTES, host::vc_frame{});
    // Only the low half of RAX counts; a handler's leftover high bits would otherwise mix into the
    // half from RDX.
    return r.rdx << 32 | static_cast<u32>(r.rax);
  }
  u64 v = f.tsc;
  f.tsc += f.tsc_step;
  return v;
}
void pause() { host::fake().pauses++; }
void fpu_init() { host::fake().fpu_inits++; }
void fpu_store_status(u16 *status) {
  // Without an FPU the memory keeps what the caller put there, which is how a probe that presets
  // the word notices the absence.
  if (host::fake().fpu_present) *status = host::fake().fpu_status;
}
void fpu_store_control(u16 *control) {
  if (host::fake().fpu_present) *control = host::fake().fpu_control;
}
void load_idt(const descriptor_pointer *idt) { host::fake().idt = *idt; }
void load_gdt(const descriptor_pointer *gdt) { host::fake().gdt = *gdt; }
u8 in8(u16 port) { return (u8)host::port_in(port, 1); }
u16 in16(u16 port) { return (u16)host::port_in(port, 2); }
u32 in32(u16 port) { return host::port_in(port, 4); }
void out8(u8 v, u16 port) { host::port_out(port, v, 1); }
void out16(u16 v, u16 port) { host::port_out(port, v, 2); }
void out32(u32 v, u16 port) { host::port_out(port, v, 4); }
void mfence() { host::fake().mfences++; }
void clflush(const volatile void *line) { host::fake().clflushed.push_back((u64)(uintptr_t)line); }
void halt_forever() { throw host::halted{}; }
void halt_forever_with_stack(u64 rsp) {
  host::fake().halt_stack = rsp;
  throw host::halted{};
}
void fatal_halt(const char *text) { throw host::fatal_stop{text}; }
u64 irq_save_disable() {
  // Bit 1 of RFLAGS always reads as one and bit 9 is the interrupt flag: 0x202 with interrupts on,
  // 0x2 with them off.
  u64 flags = 0x2 | (host::fake().interrupts_enabled ? 1u << 9 : 0);
  host::fake().interrupts_enabled = false;
  return flags;
}
void irq_restore(u64 flags) {
  // Restores may nest: an inner pair that saved 0x2 leaves interrupts off, and the outer one with
  // 0x202 turns them on again.
  if (flags & (1u << 9)) host::fake().interrupts_enabled = true;
}
void vmgexit() {
  vmgexit_regs unused{};
  vmgexit(&unused);
}
void vmgexit(vmgexit_regs *regs) {
  auto &f = host::fake();
  // Thrown before the count goes up, so vmgexits holds just the exits that reached a hook.
  if (!f.vmgexit) throw host::undefined_instruction{"vmgexit"};
  f.vmgexits++;
  f.vmgexit(*regs);
}
pvalidate_result pvalidate(u64 va, u32 page_size, bool validate) {
  if (!host::fake().pvalidate) throw host::undefined_instruction{"pvalidate"};
  return host::fake().pvalidate(va, page_size, validate);
}
u32 rmpadjust(u64 va, u32 page_size, u64 attributes) {
  if (!host::fake().rmpadjust) throw host::undefined_instruction{"rmpadjust"};
  return host::fake().rmpadjust(va, page_size, attributes);
}
u64 xgetbv(u32 index) {
  auto it = host::fake().xcrs.find(index);
  return it == host::fake().xcrs.end() ? 0 : it->second;
}
u64 tdcall(u64 leaf, tdx_regs *regs) {
  if (!host::fake().tdcall) throw host::undefined_instruction{"tdcall"};
  return host::fake().tdcall(leaf, *regs);
}

}  // namespace boot::cpu
