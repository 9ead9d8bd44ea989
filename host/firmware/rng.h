// EFI_RNG_PROTOCOL with the raw algorithm and the firmware's default.
#pragma once
#include "firmware/fake_firmware.h"

namespace boot::host {

struct fake_rng {
  bool raw_supported = true;
  // Each GetRNG call: whether it named the raw algorithm (else the
  // default), and the bytes asked.
  std::vector<std::pair<bool, u64>> calls;
  // Bytes handed out so far; they continue a counter, so any two reads differ.
  u8 next = 0x11;
};

fake_rng &add_rng(fake_firmware &fw);

}  // namespace boot::host
