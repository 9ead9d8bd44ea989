// Opening the A20 address line: the BIOS, the keyboard controller's output
// port and the fast gate at port 0x92, each tried until the line answers.
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;  // reads status, takes commands
constexpr u8 KBC_OUTPUT_FULL = 1 << 0;
constexpr u8 KBC_INPUT_FULL = 1 << 1;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;  // some USB legacy emulations want it before they act
constexpr u16 SYSTEM_CONTROL = 0x92;
constexpr u8 SYSTEM_CONTROL_A20 = 1 << 1;
constexpr u8 SYSTEM_CONTROL_RESET = 1 << 0;

constexpr u32 A20_ATTEMPTS = 255;
constexpr u32 A20_SHORT_TEST = 32;
constexpr u32 A20_LONG_TEST = 0x200000;  // the slow gates take their time
constexpr u32 KBC_DRAIN_PASSES = 100000;
constexpr u32 KBC_ABSENT_READINGS = 32;  // status 0xff this often: no controller

u8 in(u16 port) { return setup_port_io.read_byte(port); }
void out(u8 value, u16 port) { setup_port_io.write_byte(value, port); }

}  // namespace

// 0:0x200 and 0xffff:0x210 are one word when A20 is off: a write to the
// first shows through the second.
int a20_probe(u32 tries) {
  u32 saved = far_read32(0, 0x200);
  u32 v = saved;
  int on = 0;
  while (tries--) {
    far_write32(0, 0x200, ++v);
    port_pause();
    if (far_read32(0xffff, 0x210) != v) {
      on = 1;
      break;
    }
  }
  far_write32(0, 0x200, saved);
  return on;
}

int kbc_drain() {
  u32 absent = 0;
  for (u32 pass = 0; pass < KBC_DRAIN_PASSES; pass++) {
    port_pause();
    u8 status = in(KBC_STATUS);
    if (status == 0xff && ++absent == KBC_ABSENT_READINGS) return -1;
    if (status & KBC_OUTPUT_FULL) {
      port_pause();
      in(KBC_DATA);
    } else if (!(status & KBC_INPUT_FULL)) {
      return 0;
    }
  }
  return -1;
}

int a20_gate_open() {
  for (u32 attempt = 0; attempt < A20_ATTEMPTS; attempt++) {
    if (a20_probe(A20_SHORT_TEST)) return 0;

    bios_regs r;
    bios_regs_init(&r);
    r.ax = 0x2401;  // enable A20
    bios_call(0x15, &r, nullptr);
    if (a20_probe(A20_SHORT_TEST)) return 0;

    bool kbc_ok = kbc_drain() == 0;
    if (a20_probe(A20_SHORT_TEST)) return 0;

    if (kbc_ok) {
      kbc_drain();
      out(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
      kbc_drain();
      out(KBC_OUTPUT_A20_ON, KBC_DATA);
      kbc_drain();
      out(KBC_NULL_COMMAND, KBC_STATUS);
      kbc_drain();
      if (a20_probe(A20_LONG_TEST)) return 0;
    }

    // Bit 0 would reset the machine.
    u8 v = in(SYSTEM_CONTROL);
    out(static_cast<u8>((v & ~SYSTEM_CONTROL_RESET) | SYSTEM_CONTROL_A20), SYSTEM_CONTROL);
    if (a20_probe(A20_LONG_TEST)) return 0;
  }
  return -1;
}

}  // namespace boot::setup
