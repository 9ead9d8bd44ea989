/*
 * Forwards a mixed-mode call through a replaceable function pointer, packing the eight arguments
 * into one array, and throws while the pointer is null.
 */
#include "cpu/mixed_mode_seam.h"

#include <stdexcept>

#include "efistub/mixed_mode.h"

namespace boot {

namespace host {
thirty_two_bit_call thirty_two_bit_firmware;
}

u32 mixed_mode_call(u32 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8) {
  if (!host::thirty_two_bit_firmware) throw std::logic_error("a mixed-mode call, but no 32-bit firmware is live");
  return host::thirty_two_bit_firmware(function, {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace boot
