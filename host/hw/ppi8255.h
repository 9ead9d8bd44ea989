// A model of the 8255 programmable peripheral interface as it sits on an ISA
// board: three 8-bit ports (A, B, C) and a write-only control port, four
// consecutive I/O addresses. The control word either sets the modes and
// directions of the two groups (group A: port A and the upper half of port
// C; group B: port B and the lower half of port C) or sets or resets one bit
// of port C's output latch. The board side drives the input pins and reads
// what the chip drives on its output pins.
//
// Data paths follow mode 0 in every mode: a port (or half of port C) is an
// input or an output as its direction bit says. The modes themselves are
// kept so that a test can see what was programmed; the strobed handshakes of
// modes 1 and 2 are not modelled.
#pragma once
#include <array>
#include <cstdint>

namespace tavik::hw {

class ppi8255 {
 public:
  enum port : uint8_t { port_a = 0, port_b = 1, port_c = 2 };
  static constexpr uint16_t control_port = 3;
  static constexpr uint16_t port_count = 4;

  // Control word: mode set (bit 7 set) ...
  static constexpr uint8_t cw_mode_set = 0x80;
  static constexpr uint8_t cw_a_mode_shift = 5, cw_a_mode_mask = 0x60;
  static constexpr uint8_t cw_a_input = 0x10, cw_c_upper_input = 0x08;
  static constexpr uint8_t cw_b_mode1 = 0x04, cw_b_input = 0x02, cw_c_lower_input = 0x01;
  // ... or port-C bit set/reset (bit 7 clear): bit number in bits 1-3, value in bit 0.
  // After reset every port is an input in mode 0.
  static constexpr uint8_t reset_control = 0x9b;

  // Bus side: `offset` from the chip's base; only its two low bits are decoded.
  uint8_t read(uint16_t offset) const;
  void write(uint16_t offset, uint8_t value);

  // Board side.
  void drive(port p, uint8_t value) { inputs_[p] = value; }  // levels on the pins
  uint8_t pins(port p) const;  // outputs from the latch, inputs as driven
  uint8_t input_mask(port p) const;  // pins the chip does not drive
  uint8_t latch(port p) const { return latches_[p]; }

  // What was programmed.
  uint8_t control() const { return control_; }
  unsigned group_a_mode() const;  // 0, 1 or 2
  unsigned group_b_mode() const { return control_ & cw_b_mode1 ? 1 : 0; }
  unsigned mode_sets() const { return mode_sets_; }

 private:
  uint8_t control_ = reset_control;
  unsigned mode_sets_ = 0;
  std::array<uint8_t, 3> latches_{};
  std::array<uint8_t, 3> inputs_{};
};

}  // namespace tavik::hw
