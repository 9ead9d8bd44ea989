/*
 * Checks a software model of the 8255 parallel port chip through its register reads and writes,
 * with the board's side simulated by driving levels onto the ports. Each test builds its own chip,
 * so no state passes between tests. A typical test writes a control word to set directions, drives
 * the board side, writes the data ports, then compares the pins with the latches. The two differ
 * wherever a port, or half of port C, is an input.
 */
#include <gtest/gtest.h>

#include <string>

#include "hw/ppi8255.h"

namespace {

using tavik::hw::ppi8255;
constexpr uint16_t ctl = ppi8255::control_port;

TEST(ppi8255_model, comes_out_of_reset_with_every_port_an_input) {
  ppi8255 chip;
  chip.drive(ppi8255::port_a, 0x12);
  chip.drive(ppi8255::port_b, 0x34);
  chip.drive(ppi8255::port_c, 0x56);
  EXPECT_EQ(chip.read(0), 0x12);
  EXPECT_EQ(chip.read(1), 0x34);
  EXPECT_EQ(chip.read(2), 0x56);
  EXPECT_EQ(chip.control(), 0x9b);
  EXPECT_EQ(chip.read(ctl), 0xff) << "the control register is write-only";
}

// The in_ masks hold a 1 for each input pin. Port C's halves are set separately, so its mask can
// be 0xf0 or 0x0f.
struct mode_case {
  const char* name;
  uint8_t control;
  uint8_t in_a, in_b, in_c;
  unsigned mode_a, mode_b;
};

class ppi8255_mode_set : public ::testing::TestWithParam<mode_case> {};

TEST_P(ppi8255_mode_set, sets_directions_and_modes_of_both_groups) {
  const mode_case& c = GetParam();
  ppi8255 chip;
  chip.write(ctl, c.control);
  EXPECT_EQ(chip.input_mask(ppi8255::port_a), c.in_a);
  EXPECT_EQ(chip.input_mask(ppi8255::port_b), c.in_b);
  EXPECT_EQ(chip.input_mask(ppi8255::port_c), c.in_c);
  EXPECT_EQ(chip.group_a_mode(), c.mode_a);
  EXPECT_EQ(chip.group_b_mode(), c.mode_b);
  EXPECT_EQ(chip.control(), c.control);
  // Counts the one write above, so coming out of reset must not count as a mode set.
  EXPECT_EQ(chip.mode_sets(), 1u);
}

// Each name becomes part of a GoogleTest test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(words, ppi8255_mode_set,
                         ::testing::Values(mode_case{"x80_every_port_an_output", 0x80, 0x00, 0x00, 0x00, 0, 0},
                                           mode_case{"x9b_every_port_an_input", 0x9b, 0xff, 0xff, 0xff, 0, 0},
                                           mode_case{"x90_port_a_an_input", 0x90, 0xff, 0x00, 0x00, 0, 0},
                                           mode_case{"x82_port_b_an_input", 0x82, 0x00, 0xff, 0x00, 0, 0},
                                           mode_case{"x88_upper_port_c_an_input", 0x88, 0x00, 0x00, 0xf0, 0, 0},
                                           mode_case{"x81_lower_port_c_an_input", 0x81, 0x00, 0x00, 0x0f, 0, 0},
                                           mode_case{"xa4_both_groups_in_mode_1", 0xa4, 0x00, 0x00, 0x00, 1, 1},
                                           mode_case{"xc0_group_a_in_mode_2", 0xc0, 0x00, 0x00, 0x00, 2, 0},
                                           mode_case{"xe0_group_a_mode_bits_11_are_mode_2", 0xe0, 0x00, 0x00, 0x00, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ppi8255_model, outputs_drive_the_latch_and_read_back_while_inputs_follow_the_board) {
  ppi8255 chip;
  chip.write(ctl, 0x80 | 0x02 | 0x01);  // A out, B in, C upper out, C lower in
  // The board's 0xff on an output port must not show: port A has to read back the 0xa5 written
  // below.
  chip.drive(ppi8255::port_a, 0xff);
  chip.drive(ppi8255::port_b, 0x5a);
  chip.drive(ppi8255::port_c, 0x3c);
  chip.write(0, 0xa5);
  chip.write(1, 0x77);  // latched, not driven
  chip.write(2, 0x9f);

  EXPECT_EQ(chip.pins(ppi8255::port_a), 0xa5);
  EXPECT_EQ(chip.read(0), 0xa5);
  EXPECT_EQ(chip.pins(ppi8255::port_b), 0x5a);
  EXPECT_EQ(chip.read(1), 0x5a);
  EXPECT_EQ(chip.latch(ppi8255::port_b), 0x77);
  EXPECT_EQ(chip.pins(ppi8255::port_c), 0x9c) << "upper half from the latch, lower half from the board";
  EXPECT_EQ(chip.read(2), 0x9c);
}

TEST(ppi8255_model, a_mode_set_clears_every_output_latch) {
  ppi8255 chip;
  chip.write(ctl, 0x80);
  chip.write(0, 0x11);
  chip.write(1, 0x22);
  chip.write(2, 0x33);
  // The same word again: directions stay as they were, so the zeros below can come only from the
  // mode set itself.
  chip.write(ctl, 0x80);
  for (auto p : {ppi8255::port_a, ppi8255::port_b, ppi8255::port_c}) {
    EXPECT_EQ(chip.latch(p), 0);
    EXPECT_EQ(chip.pins(p), 0);
  }
  EXPECT_EQ(chip.mode_sets(), 2u);
}

TEST(ppi8255_model, bit_set_reset_changes_one_port_c_bit_and_leaves_the_mode_alone) {
  ppi8255 chip;
  chip.write(ctl, 0x80);
  chip.write(2, 0x00);
  for (unsigned bit = 0; bit < 8; ++bit) {
    // With bit 7 clear the word changes one port C bit: bits 1 to 3 pick it and bit 0 is its new
    // value. Bit 2 is set by 0x05, and the pins then read 0x07.
    chip.write(ctl, static_cast<uint8_t>(bit << 1 | 1));
    EXPECT_EQ(chip.pins(ppi8255::port_c), (2u << bit) - 1) << "set bit " << bit;
  }
  // Starts from the 0xff the first loop left, so the order matters: after bit 2 is reset, 0xf8
  // remains.
  for (unsigned bit = 0; bit < 8; ++bit) {
    chip.write(ctl, static_cast<uint8_t>(bit << 1));
    EXPECT_EQ(chip.pins(ppi8255::port_c), static_cast<uint8_t>(0xff << (bit + 1))) << "reset bit " << bit;
  }
  EXPECT_EQ(chip.control(), 0x80);
  EXPECT_EQ(chip.mode_sets(), 1u);
  EXPECT_EQ(chip.latch(ppi8255::port_a), 0);
  EXPECT_EQ(chip.latch(ppi8255::port_b), 0);
}

TEST(ppi8255_model, bit_set_on_an_input_half_reaches_the_latch_but_not_the_pins) {
  ppi8255 chip;
  chip.write(ctl, 0x80 | 0x08);  // C upper in
  chip.drive(ppi8255::port_c, 0x00);
  chip.write(ctl, 7 << 1 | 1);
  chip.write(ctl, 0 << 1 | 1);
  // Bits 7 and 0 are both latched, but bit 7 lies in the input half, where the board holds 0.
  EXPECT_EQ(chip.latch(ppi8255::port_c), 0x81);
  EXPECT_EQ(chip.pins(ppi8255::port_c), 0x01);
}

TEST(ppi8255_model, decodes_only_the_two_low_address_lines) {
  ppi8255 chip;
  // Adding 4 leaves the two low address bits unchanged, so this reaches the control register, and
  // address 4 below reaches port A.
  chip.write(ctl + 4, 0x80);
  chip.write(4, 0x42);
  EXPECT_EQ(chip.control(), 0x80);
  EXPECT_EQ(chip.read(4), 0x42);
}

}  // namespace
