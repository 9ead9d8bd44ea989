#include "hw/ppi8255.h"

namespace tavik::hw {

uint8_t ppi8255::input_mask(port p) const {
  switch (p) {
    case port_a:
      return control_ & cw_a_input ? 0xff : 0x00;
    case port_b:
      return control_ & cw_b_input ? 0xff : 0x00;
    case port_c:
      return (control_ & cw_c_upper_input ? 0xf0 : 0x00) | (control_ & cw_c_lower_input ? 0x0f : 0x00);
  }
  return 0xff;
}

uint8_t ppi8255::pins(port p) const {
  uint8_t in = input_mask(p);
  return static_cast<uint8_t>((inputs_[p] & in) | (latches_[p] & ~in));
}

unsigned ppi8255::group_a_mode() const {
  unsigned m = (control_ & cw_a_mode_mask) >> cw_a_mode_shift;
  return m >= 2 ? 2 : m;
}

// The chip decodes only the two low address lines.
uint8_t ppi8255::read(uint16_t offset) const {
  offset &= 3;
  // The control register cannot be read back; nothing drives the ISA data
  // lines, so the bus reads all ones.
  if (offset >= control_port) return 0xff;
  // A read returns the pins, which for an output are the latch's own bits.
  return pins(static_cast<port>(offset));
}

void ppi8255::write(uint16_t offset, uint8_t value) {
  offset &= 3;
  if (offset < control_port) {
    // An input port loads its latch too; its pins keep following the board.
    latches_[offset] = value;
    return;
  }
  if (value & cw_mode_set) {
    // A mode set clears every output latch.
    control_ = value;
    latches_ = {};
    ++mode_sets_;
    return;
  }
  uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
  if (value & 1)
    latches_[port_c] |= bit;
  else
    latches_[port_c] &= static_cast<uint8_t>(~bit);
}

}  // namespace tavik::hw
