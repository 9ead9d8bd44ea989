/*
 * Turns a fault on a port instruction into a call on the port bus. install_port_trap() registers
 * the signal handler, which asks the predicate whether the faulting address is module text,
 * decodes the bytes there, carries out the access on the saved registers and moves RIP past the
 * instruction. What it can't decode goes to the previous handler. The decoder works on bytes alone
 * and touches no shared state.
 */
#include "hw/port_trap.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "hw/port_bus.h"

namespace tavik::hw {

// Accepts up to four 0x66 or 0xf3 prefixes, then one opcode whose low bit selects byte or wide.
// Bytes 66 ed decode as a 2-byte read through DX with length 2; f3 6c is a repeated byte-wide
// string read. Code that ends too early yields nothing.
std::optional<port_insn> decode_port_insn(std::span<const uint8_t> code) {
  port_insn in{};
  bool opsize = false;
  size_t i = 0;
  for (; i < code.size() && i < 4; ++i) {
    if (code[i] == 0x66) opsize = true;
    else if (code[i] == 0xf3) in.rep = true;
    else break;
  }
  if (i >= code.size()) return std::nullopt;
  uint8_t op = code[i++];
  unsigned wide = opsize ? 2 : 4;
  switch (op) {
    case 0xe4: case 0xe5: case 0xe6: case 0xe7:
      if (i >= code.size()) return std::nullopt;
      in.imm_port = code[i++];
      in.width = (op & 1) ? wide : 1;
      in.write = op >= 0xe6;
      break;
    case 0xec: case 0xed: case 0xee: case 0xef:
      in.width = (op & 1) ? wide : 1;
      in.write = op >= 0xee;
      break;
    case 0x6c: case 0x6d: case 0x6e: case 0x6f:
      in.width = (op & 1) ? wide : 1;
      in.write = op >= 0x6e;
      in.string = true;
      break;
    default: return std::nullopt;
  }
  if (in.rep && !in.string) return std::nullopt;
  in.length = static_cast<unsigned>(i);
  return in;
}

namespace {

text_predicate module_text = nullptr;
struct sigaction previous {};
bool installed = false;

// Follows x86 register rules: 8-bit and 16-bit results leave the other bits of the register as
// they were.
void set_low(greg_t& reg, unsigned width, uint32_t v) {
  if (width == 4) reg = static_cast<greg_t>(v);  // 32-bit writes clear the upper half
  else if (width == 2) reg = (reg & ~greg_t(0xffff)) | v;
  else reg = (reg & ~greg_t(0xff)) | v;
}

void emulate(const port_insn& in, greg_t* g) {
  auto& bus = port_bus::get();
  uint16_t port = in.imm_port ? *in.imm_port : static_cast<uint16_t>(g[REG_RDX]);
  if (!in.string) {
    if (in.write) bus.write(port, in.width, static_cast<uint32_t>(g[REG_RAX]));
    else set_low(g[REG_RAX], in.width, bus.read(port, in.width));
    return;
  }
  // Bit 0x400 is the direction flag. The width is converted to long before it is negated, since
  // negating the unsigned value would give a huge positive step.
  const long step = (g[REG_EFL] & 0x400) ? -long(in.width) : long(in.width);
  // A repeat with RCX zero transfers nothing, and the handler still steps past the instruction.
  uint64_t count = in.rep ? static_cast<uint64_t>(g[REG_RCX]) : 1;
  for (; count; --count) {
    if (in.write) {
      uint32_t v = 0;
      std::memcpy(&v, reinterpret_cast<void*>(g[REG_RSI]), in.width);
      bus.write(port, in.width, v);
      g[REG_RSI] += step;
    } else {
      uint32_t v = bus.read(port, in.width);
      std::memcpy(reinterpret_cast<void*>(g[REG_RDI]), &v, in.width);
      g[REG_RDI] += step;
    }
    // Registers advance with each element, so the saved context shows how far the transfer got.
    if (in.rep) --g[REG_RCX];
  }
}

void handler(int sig, siginfo_t* info, void* ctx) {
  auto* uc = static_cast<ucontext_t*>(ctx);
  greg_t* g = uc->uc_mcontext.gregs;
  uintptr_t pc = static_cast<uintptr_t>(g[REG_RIP]);
  if (module_text && module_text(pc)) {
    // The instruction lies in module text, which the predicate vouched for;
    // 15 bytes is the longest x86 instruction.
    if (module_text(pc + 14)) {
      if (auto in = decode_port_insn({reinterpret_cast<const uint8_t*>(pc), 15})) {
        emulate(*in, g);
        g[REG_RIP] += in->length;
        return;
      }
    } else {
      // Near the end of the text, only bytes the predicate covers are copied, so the read stays
      // within them.
      uint8_t code[15] = {};
      size_t n = 0;
      while (n < sizeof code && module_text(pc + n)) ++n;
      std::memcpy(code, reinterpret_cast<const void*>(pc), n);
      if (auto in = decode_port_insn({code, n})) {
        emulate(*in, g);
        g[REG_RIP] += in->length;
        return;
      }
    }
  }
  // Not ours: hand the fault on.
  if (previous.sa_flags & SA_SIGINFO && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, ctx);
    return;
  }
  // Default and ignore are not callable functions and fall through to the last line.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // the faulting instruction runs again and ends the process
}

}  // namespace

void install_port_trap(text_predicate is_module_text) {
  module_text = is_module_text;
  // The predicate is replaced on each call, but registering twice would store this handler as its
  // own predecessor and make forwarding recurse.
  if (installed) return;
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  // SA_NODEFER keeps SIGSEGV deliverable while the handler runs, so a fault during emulation
  // enters it again.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previous);
  installed = true;
}

}  // namespace tavik::hw
