/*
 * Holds the test process's single scripted BIOS and answers the setup program's real-mode
 * primitives from it. An interrupt goes from bios_call to dispatch, which logs it and runs the
 * handler registered for its AX or AH on a copy of the registers. Far accesses turn segment and
 * offset into an index into the memory array through linear, and far writes also advance a delayed
 * A20. The A20 gate plugs into the same state through port and interrupt handlers, so it has to be
 * installed after the reset.
 */
#include "bios/fake_bios.h"

#include "cpu/fake_processor.h"
#include "setup/real_mode.h"

namespace boot::host {

namespace {
fake_bios the_bios;
}  // namespace

fake_bios &bios() { return the_bios; }

// Assigning a fresh object also drops the handlers, so devices must be installed again after a
// reset.
void reset_fake_bios() {
  the_bios = fake_bios{};
  the_bios.on(0x10, 0x0e, [](bios_regs &r) {
    if (r.bh == 0) the_bios.teletype += static_cast<char>(r.al);
  });
}

void fake_bios::on(u8 interrupt, u8 ah, handler h) { by_ah_[{interrupt, ah}] = std::move(h); }
void fake_bios::on_ax(u8 interrupt, u16 ax, handler h) { by_ax_[{interrupt, ax}] = std::move(h); }

// Values below 0x100 match on AH alone: count(0x10, 0x0003) counts calls with AH = 3, not AX =
// 0x0003.
unsigned fake_bios::count(u8 interrupt, u16 ax_or_ah) const {
  unsigned n = 0;
  for (const auto &c : calls)
    if (c.interrupt == interrupt && (ax_or_ah < 0x100 ? c.in.ah == ax_or_ah : c.in.ax == ax_or_ah)) n++;
  return n;
}

void fake_bios::dispatch(u8 interrupt, bios_regs &r) {
  // Logged before the handler runs, so the record keeps the caller's inputs.
  calls.push_back({interrupt, r});
  auto it = by_ax_.find({interrupt, r.ax});
  if (it == by_ax_.end()) it = by_ah_.find({interrupt, r.ah});
  if (it == by_ah_.end()) {
    r.eflags |= bios_regs::CF;
    r.ah = 0x86;  // function not supported
    return;
  }
  r.eflags &= ~bios_regs::CF;
  it->second(r);
}

u32 fake_bios::linear(u16 seg, u32 offset) const {
  u32 a = u32{seg} * 16 + offset;
  // With A20 off, ffff:0010 gives 0x100000, which wraps to 0.
  return a20 ? a : a & 0xfffff;
}

void fake_bios::a20_on_after(unsigned writes) {
  if (a20) return;
  a20_pending = true;
  a20_countdown = writes;
  // There is no write to wait for, and a countdown left pending at 0 would wrap around on its next
  // decrement.
  if (!writes) a20 = true, a20_pending = false;
}

// The far writes store first, so the one that ends the countdown still went to its wrapped
// address.
void fake_bios::memory_written() {
  if (a20_pending && --a20_countdown == 0) a20 = true, a20_pending = false;
}

void a20_gate::kbc_take() {
  if (!kbc_input) return;
  auto [port, value] = *kbc_input;
  // Emptied before the byte acts, so it is gone even if the reset below throws.
  kbc_input.reset();
  if (port == 0x64) {
    kbc_commands.push_back(value);
    output_port_next = value == 0xd1;
    return;
  }
  kbc_data.push_back(value);
  if (!output_port_next) return;  // a byte for the keyboard
  output_port_next = false;
  output_port = value;
  if (!(value & 1)) throw processor_reset{};
  if (!keyboard_controller) return;
  if (value & 2) {
    bios().a20_on_after(delay);
  } else {
    bios().a20 = false;
    // Otherwise an earlier delayed opening would still turn the line on.
    bios().a20_pending = false;
  }
}

void a20_gate::install() {
  auto &f = fake();
  auto previous_in = f.port_in;
  auto previous_out = f.port_out;
  f.port_in = [this, previous_in](u16 port, u8 width) -> u32 {
    switch (port) {
      case 0x92: return port_92;
      case 0x64: {
        if (!kbc_present) return 0xff;
        u8 status = kbc_input ? 0x16 : 0x14;  // the output buffer always empty
        // Taken after the status is computed: this read reports the byte waiting, the next one
        // reports 0x14.
        kbc_take();
        return status;
      }
      case 0x60: return kbc_present ? 0 : 0xff;
    }
    return previous_in ? previous_in(port, width) : 0xff;
  };
  f.port_out = [this, previous_out](u16 port, u32 value, u8 width) {
    switch (port) {
      case 0x80: return;
      case 0x92:
        port_92 = static_cast<u8>(value);
        if (fast_gate && (value & 2)) bios().a20_on_after(delay);
        return;
      case 0x64:
      case 0x60:
        if (kbc_present) kbc_input = {port, static_cast<u8>(value)};
        return;
    }
    if (previous_out) previous_out(port, value, width);
  };
  bios().on_ax(0x15, 0x2401, [this](bios_regs &r) {
    if (!bios_service) {
      r.eflags |= bios_regs::CF;
      r.ah = 0x86;
      return;
    }
    r.ah = 0;
    bios().a20_on_after(delay);
  });
}

}  // namespace boot::host

// The setup program's real-mode seam, over the fake.
namespace boot::setup {

using host::bios;

void bios_call(u8 interrupt, const bios_regs *in, bios_regs *out) {
  // Working on a copy lets in and out be the same block; out may be null.
  bios_regs r = *in;
  bios().dispatch(interrupt, r);
  if (out) *out = r;
}

u16 data_segment() { return bios().segment; }
u16 stack_pointer() { return bios().stack_pointer; }
u8 *near_base() { return bios().near(0); }

u8 far_read8(u16 segment, u16 offset) { return *bios().at(segment, offset); }
u16 far_read16(u16 segment, u16 offset) { return bios().read<u16>(bios().linear(segment, offset)); }
u32 far_read32(u16 segment, u16 offset) { return bios().read<u32>(bios().linear(segment, offset)); }
void far_write8(u16 segment, u16 offset, u8 value) {
  *bios().at(segment, offset) = value;
  bios().memory_written();
}
void far_write16(u16 segment, u16 offset, u16 value) {
  bios().write(bios().linear(segment, offset), value);
  bios().memory_written();
}
void far_write32(u16 segment, u16 offset, u32 value) {
  bios().write(bios().linear(segment, offset), value);
  bios().memory_written();
}

bool cpuid_instruction_present() { return bios().cpuid_instruction; }
void interrupts_off() { bios().interrupts_off = true; }
void realmode_hook_call(u32 far_pointer) { bios().hook_calls.push_back(far_pointer); }
void setup_halt() { throw host::halted{}; }
void protected_mode_jump(u32 code32_start, u32 boot_params_linear) {
  bios().jumped = host::fake_bios::jump{code32_start, boot_params_linear, bios().interrupts_off};
  // Throwing keeps control from returning to the caller, once the jump's arguments are saved for
  // the test.
  throw host::left_real_mode{};
}

}  // namespace boot::setup
