#include "cpu/fake_processor.h"

namespace boot::host {

namespace {
fake_processor the_fake;

u32 port_read(u16 port, u8 width) {
  auto &f = the_fake;
  u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  u32 v = f.port_in ? f.port_in(port, width) & mask : mask;
  if (f.trace_ports) f.port_trace.push_back({port_access::in, width, port, v});
  return v;
}

void port_write(u16 port, u32 value, u8 width) {
  auto &f = the_fake;
  if (f.trace_ports) f.port_trace.push_back({port_access::out, width, port, value});
  if (f.port_out) f.port_out(port, value, width);
}
}  // namespace

fake_processor &fake() { return the_fake; }
void reset_fake_processor() { the_fake = fake_processor{}; }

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
  auto it = host::fake().cpuid_leaves.find({leaf, subleaf});
  return it == host::fake().cpuid_leaves.end() ? cpuid_result{0, 0, 0, 0} : it->second;
}
u64 read_msr(u32 msr) {
  auto it = host::fake().msrs.find(msr);
  return it == host::fake().msrs.end() ? 0 : it->second;
}
void write_msr(u32 msr, u64 value) { host::fake().msrs[msr] = value; }
u64 read_cr0() { return host::fake().cr0; }
u64 read_cr2() { return host::fake().cr2; }
u64 read_cr3() { return host::fake().cr3; }
u64 read_cr4() { return host::fake().cr4; }
void write_cr0(u64 v) { host::fake().cr0 = v; }
void write_cr3(u64 v) {
  host::fake().cr3 = v;
  host::fake().cr3_writes.push_back(v);
}
void write_cr4(u64 v) { host::fake().cr4 = v; }
bool rdrand64(u64 *value) {
  auto &f = host::fake();
  f.rdrand_calls++;
  if (f.rdrand_script.empty()) return false;
  auto next = f.rdrand_script.front();
  f.rdrand_script.pop_front();
  if (!next) return false;
  *value = *next;
  return true;
}
u64 rdtsc() {
  auto &f = host::fake();
  u64 v = f.tsc;
  f.tsc += f.tsc_step;
  return v;
}
void pause() { host::fake().pauses++; }
void fpu_init() { host::fake().fpu_inits++; }
void fpu_store_status(u16 *status) {
  if (host::fake().fpu_present) *status = host::fake().fpu_status;
}
void fpu_store_control(u16 *control) {
  if (host::fake().fpu_present) *control = host::fake().fpu_control;
}
void load_idt(const descriptor_pointer *idt) { host::fake().idt = *idt; }
void load_gdt(const descriptor_pointer *gdt) { host::fake().gdt = *gdt; }
u8 in8(u16 port) { return (u8)host::port_read(port, 1); }
u16 in16(u16 port) { return (u16)host::port_read(port, 2); }
u32 in32(u16 port) { return host::port_read(port, 4); }
void out8(u8 v, u16 port) { host::port_write(port, v, 1); }
void out16(u16 v, u16 port) { host::port_write(port, v, 2); }
void out32(u32 v, u16 port) { host::port_write(port, v, 4); }
void mfence() { host::fake().mfences++; }
void clflush(const volatile void *line) { host::fake().clflushed.push_back((u64)(uintptr_t)line); }
void halt_forever() { throw host::halted{}; }

}  // namespace boot::cpu
