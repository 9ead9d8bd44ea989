// A scriptable PC BIOS for host tests of the setup program: real-mode
// memory (the first MiB and the 64 KiB above it, wrapping at 1 MiB while
// A20 is off), the setup segment and stack pointer the loader left, and an
// interrupt dispatcher by number and AH or AX. A service nobody scripted
// answers as a BIOS without it does: carry set, AH = 0x86.
//
// Ports go through the fake processor (host/cpu); devices that tie ports to
// this memory (the A20 gate) are installed here.
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/bios.h"

namespace boot::host {

using setup::bios_regs;

struct bios_call_record {
  u8 interrupt;
  bios_regs in;
};

struct fake_bios {
  static constexpr u32 MEMORY_SIZE = 0x110000;
  std::vector<u8> memory = std::vector<u8>(MEMORY_SIZE);
  bool a20 = true;
  u16 segment = 0x1000;  // the setup segment (DS = SS = CS)
  u16 stack_pointer = 0xfff0;
  bool cpuid_instruction = true;  // the ID flag can be toggled

  // A handler changes the register block it gets in place; the dispatcher
  // clears carry before it runs (set carry to fail).
  using handler = std::function<void(bios_regs &)>;
  void on(u8 interrupt, u8 ah, handler h);        // any AL
  void on_ax(u8 interrupt, u16 ax, handler h);    // exactly this AX; before on()
  std::vector<bios_call_record> calls;
  unsigned count(u8 interrupt, u16 ax_or_ah) const;  // calls with that AX, or AH when below 0x100

  // INT 10h AH = 0Eh, teletype: what the screen got (on by default). The
  // screen shows page 0; text written to another page is not seen.
  std::string teletype;

  // What the setup program left when it jumped.
  struct jump {
    u32 code32_start, boot_params;
    bool interrupts_off;
  };
  bool interrupts_off = false;
  std::vector<u32> hook_calls;  // realmode_swtch far pointers called
  std::optional<jump> jumped;

  // A20 coming on late: the gate was opened, and the line follows after
  // this many more writes to memory.
  void a20_on_after(unsigned writes);
  unsigned a20_countdown = 0;
  bool a20_pending = false;
  void memory_written();

  u32 linear(u16 seg, u32 offset) const;
  u8 *at(u16 seg, u32 offset) { return &memory[linear(seg, offset)]; }
  u8 *near(u32 offset) { return at(segment, offset); }
  template <class T>
  T read(u32 linear_address) const {
    T v;
    memcpy(&v, &memory[linear_address], sizeof v);
    return v;
  }
  template <class T>
  void write(u32 linear_address, T v) {
    memcpy(&memory[linear_address], &v, sizeof v);
  }

  // The dispatcher, as setup::bios_call reaches it.
  void dispatch(u8 interrupt, bios_regs &r);

 private:
  std::map<std::pair<u8, u16>, handler> by_ax_, by_ah_;
};

// The one fake BIOS of the test process, and its reset (tests call it in
// their fixture's SetUp, after reset_fake_processor).
fake_bios &bios();
void reset_fake_bios();

// Thrown by setup::protected_mode_jump: the program is gone.
struct left_real_mode {};

// Thrown by the keyboard controller when a byte written to its output port
// pulls the processor's reset line (bit 0 clear): the machine restarts.
struct processor_reset : std::runtime_error {
  processor_reset() : std::runtime_error("the keyboard controller's output port reset the processor") {}
};

// An A20 gate behind port 0x92, the keyboard controller's output port and
// INT 15h AX = 2401h, each of which may work or not.
//
// The controller is an 8042's: command 0xd1 makes the next byte written to
// port 0x60 its output port, every bit of which drives a line: bit 0 the
// processor's reset (active low), bit 1 the A20 gate, bits 4 and 5 the
// keyboard's and the mouse's interrupt, bits 6 and 7 the keyboard's clock
// and data. Any other command drops a pending 0xd1. A byte written to
// either port waits in the input buffer (status bit 1) until the
// controller takes it, which it has done by the next status read; a byte
// written while one still waits replaces it.
struct a20_gate {
  bool fast_gate = true;        // port 0x92 bit 1
  bool keyboard_controller = true;  // false: the output port's A20 bit is not wired to the gate
  bool kbc_present = true;      // false: status reads 0xff
  bool bios_service = true;     // INT 15h AX = 2401h
  unsigned delay = 0;           // once opened, A20 shows after this many memory writes
  // Installs the ports and the BIOS service on the fake processor and BIOS.
  void install();
  u8 port_92 = 0;
  u8 output_port = 0xdd;  // as a controller leaves it with A20 off
  bool output_port_next = false;  // 0xd1 was the last command
  std::optional<std::pair<u16, u8>> kbc_input;  // the port and byte not yet taken
  // What the controller took, in order.
  std::vector<u8> kbc_commands, kbc_data;
  void kbc_take();
};

}  // namespace boot::host
