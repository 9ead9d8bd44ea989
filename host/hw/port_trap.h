// Port I/O executed by module code traps in user space (SIGSEGV from the
// general-protection fault). The trap emulates IN, OUT, INS and OUTS on the
// port bus and resumes after the instruction. Faults anywhere else, or of
// any other instruction, go to the handler that was installed before.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace tavik::hw {

using text_predicate = bool (*)(uintptr_t pc);

// Installs the handler once; `is_module_text` tells which code may do port I/O.
void install_port_trap(text_predicate is_module_text);

// One decoded port-I/O instruction.
struct port_insn {
  unsigned length;  // bytes, prefixes included
  unsigned width;   // 1, 2 or 4
  bool write;       // OUT/OUTS
  bool string;      // INS/OUTS
  bool rep;
  std::optional<uint8_t> imm_port;  // IN/OUT with an 8-bit port; else DX
};
std::optional<port_insn> decode_port_insn(std::span<const uint8_t> code);

}  // namespace tavik::hw
