// The end of real mode: interrupts and NMI off (or the loader's hook), A20
// on, the coprocessor reset, the interrupt controllers masked, and the jump
// to code32_start in 32-bit protected mode with the block in ESI.
#include "setup/setup.h"

namespace boot::setup {

// Loaded with limit 0x27; pmjump.S puts its linear address in the pointer.
BOOT_ASM_VISIBLE alignas(16) const u64 setup_gdt[5] = {
    0,
    0,
    0x00cf9b000000ffff,  // 0x10: 32-bit code, base 0, 4 GiB, execute/read, accessed
    0x00cf93000000ffff,  // 0x18: 32-bit data, base 0, 4 GiB, read/write, accessed
    0x0000890010000067,  // 0x20: 32-bit TSS, base 0x1000, limit 0x67, available
};

namespace {
constexpr u16 CMOS_INDEX = 0x70;
constexpr u8 CMOS_NMI_OFF = 0x80;
constexpr u16 FPU_CLEAR_BUSY = 0xf0, FPU_RESET = 0xf1;
constexpr u16 PIC_MASTER_DATA = 0x21, PIC_SLAVE_DATA = 0xa1;
constexpr u8 PIC_MASK_ALL_BUT_CASCADE = 0xfb;  // the slave stays wired through input 2
}  // namespace

void realmode_exit() {
  const setup_header &h = hdr();
  if (h.realmode_swtch) {
    realmode_hook_call(h.realmode_swtch);
  } else {
    interrupts_off();
    setup_port_io.write_byte(CMOS_NMI_OFF, CMOS_INDEX);
    port_pause();
  }

  if (a20_gate_open()) {
    setup_puts("A20 gate not responding, unable to boot...\n");
    setup_halt();
  }

  setup_port_io.write_byte(0, FPU_CLEAR_BUSY);
  port_pause();
  setup_port_io.write_byte(0, FPU_RESET);
  port_pause();

  setup_port_io.write_byte(0xff, PIC_SLAVE_DATA);
  port_pause();
  setup_port_io.write_byte(PIC_MASK_ALL_BUT_CASCADE, PIC_MASTER_DATA);
  port_pause();

  protected_mode_jump(h.code32_start, linear_address(&params()));
}

}  // namespace boot::setup
