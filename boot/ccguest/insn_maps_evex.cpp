// The EVEX-only maps: map 4 (promoted general-purpose instructions), maps 5
// and 6 (half-precision arithmetic) and map 7 (user MSR access).
#include "ccguest/insn_attr.h"

namespace boot {

namespace {
// Unlike the constant of the same name in the 0f 3a tables, this one carries no immediate, so a
// row whose form has one must add I1 or IZ.
constexpr u32 EV = attr::has_modrm | attr::vector_ok | attr::evex_only;
constexpr u32 S = attr::scalable_16;  // 66 (pp = 1) with W clear: 16-bit operands
constexpr u32 I1 = attr::immediate(imm_kind::one_byte);
constexpr u32 IZ = attr::immediate(imm_kind::operand_max_4);

// Overlapping ranges are ORed, so a broad range gives the common word and a later one-opcode range
// adds S: 0x00 stays EV while 0x01 becomes EV | S. Group ids must not overlap this way, since 1 |
// 2 would read as group 3. Groups 1 to 3 have no row in insn_group_tables, so their immediates
// stand here; 0xf6 and 0xf7 show none because groups 6 and 7 add one for reg 0 and 1 only.
constexpr attr_table map4_none() {
  return make_attr_table({
      {0x00, 0x03, EV}, {0x08, 0x0b, EV}, {0x10, 0x13, EV}, {0x18, 0x1b, EV},
      {0x20, 0x23, EV}, {0x28, 0x2b, EV}, {0x30, 0x33, EV},
      {0x01, 0x01, S}, {0x03, 0x03, S}, {0x09, 0x09, S}, {0x0b, 0x0b, S},
      {0x11, 0x11, S}, {0x13, 0x13, S}, {0x19, 0x19, S}, {0x1b, 0x1b, S},
      {0x21, 0x21, S}, {0x23, 0x23, S}, {0x29, 0x29, S}, {0x2b, 0x2b, S},
      {0x31, 0x31, S}, {0x33, 0x33, S},
      {0x24, 0x24, EV | I1 | S}, {0x2c, 0x2c, EV | I1 | S},  // shld, shrd imm
      {0x38, 0x3a, EV}, {0x39, 0x39, S}, {0x3b, 0x3b, EV | S},  // ccmp
      {0x40, 0x4f, EV | S},                      // cmovcc
      {0x60, 0x61, EV | S},                      // movbe
      {0x66, 0x66, EV},                          // wrss
      {0x69, 0x69, EV | IZ | S}, {0x6b, 0x6b, EV | I1 | S},
      {0x80, 0x80, attr::group(1) | EV | I1}, {0x81, 0x81, attr::group(1) | EV | IZ | S},
      {0x83, 0x83, attr::group(1) | EV | I1 | S},
      {0x84, 0x84, EV}, {0x85, 0x85, EV | S},   // ctest
      {0x88, 0x88, EV | S},                      // popcnt
      {0x8f, 0x8f, attr::group(2) | EV | attr::force_64},  // pop2
      {0xa5, 0xa5, EV | S}, {0xad, 0xad, EV | S}, {0xaf, 0xaf, EV | S},
      {0xc0, 0xc0, attr::group(3) | EV | I1}, {0xc1, 0xc1, attr::group(3) | EV | I1 | S},
      {0xd0, 0xd3, attr::group(3) | EV}, {0xd1, 0xd1, S}, {0xd3, 0xd3, S},
      {0xf0, 0xf0, EV}, {0xf1, 0xf1, EV | S},   // crc32
      {0xf4, 0xf5, EV | S},                      // tzcnt, lzcnt
      {0xf6, 0xf6, attr::group(6) | EV}, {0xf7, 0xf7, attr::group(7) | EV | S},
      {0xf9, 0xf9, EV},                          // movdiri
      {0xfe, 0xfe, attr::group(8) | EV}, {0xff, 0xff, attr::group(9) | EV | S},
  });
}

// ORing works within one table only, so each row repeats the full word instead of adding to
// map4_none. Group opcodes such as 0x81 and 0xf7 have no row here; they get no prefix_variants
// mark, and their no-prefix word carries S itself.
constexpr attr_table map4_66() {
  return make_attr_table({
      {0x01, 0x01, EV | S}, {0x03, 0x03, EV | S}, {0x09, 0x09, EV | S}, {0x0b, 0x0b, EV | S},
      {0x11, 0x11, EV | S}, {0x13, 0x13, EV | S}, {0x19, 0x19, EV | S}, {0x1b, 0x1b, EV | S},
      {0x21, 0x21, EV | S}, {0x23, 0x23, EV | S}, {0x29, 0x29, EV | S}, {0x2b, 0x2b, EV | S},
      {0x31, 0x31, EV | S}, {0x33, 0x33, EV | S},
      {0x24, 0x24, EV | I1 | S}, {0x2c, 0x2c, EV | I1 | S},
      {0x39, 0x39, EV | S}, {0x3b, 0x3b, EV | S},
      {0x40, 0x4f, EV | S}, {0x60, 0x61, EV | S},
      {0x65, 0x65, EV}, {0x66, 0x66, EV},        // wruss, adcx
      {0x69, 0x69, EV | IZ | S}, {0x6b, 0x6b, EV | I1 | S},
      {0x85, 0x85, EV | S}, {0x88, 0x88, EV | S},
      {0xa5, 0xa5, EV | S}, {0xad, 0xad, EV | S}, {0xaf, 0xaf, EV | S},
      {0xf1, 0xf1, EV | S}, {0xf4, 0xf5, EV | S},
      {0xf8, 0xf8, EV},                          // movdir64b
  });
}

// Opcode 0xf1 is crc32 without a prefix or with 66 but invvpid with F3, so its word must come from
// the table of the actual prefix.
constexpr attr_table map4_f3() {
  return make_attr_table({
      {0x66, 0x66, EV},                          // adox
      {0xf0, 0xf2, EV},                          // invept, invvpid, invpcid
      {0xf8, 0xf8, EV},                          // enqcmds
  });
}

constexpr attr_table map4_f2() {
  return make_attr_table({
      {0x40, 0x4f, EV},                          // setzucc
      {0xf8, 0xf8, EV},                          // enqcmd
  });
}

constexpr attr_table map5_none() {
  return make_attr_table({
      {0x1d, 0x1d, EV}, {0x2e, 0x2f, EV}, {0x51, 0x51, EV}, {0x58, 0x5f, EV},
      {0x78, 0x79, EV}, {0x7c, 0x7d, EV},
  });
}
constexpr attr_table map5_66() {
  return make_attr_table({
      {0x1d, 0x1d, EV}, {0x5a, 0x5b, EV}, {0x6e, 0x6e, EV}, {0x78, 0x7e, EV},
  });
}
constexpr attr_table map5_f3() {
  return make_attr_table({
      {0x10, 0x11, EV}, {0x2a, 0x2a, EV}, {0x2c, 0x2d, EV}, {0x51, 0x51, EV},
      {0x58, 0x5f, EV}, {0x78, 0x79, EV}, {0x7b, 0x7b, EV}, {0x7d, 0x7d, EV},
  });
}
// 0x7d has a form in all four map 5 tables, 0x7a only here and in the 66 table, inside its 0x78 to
// 0x7e range.
constexpr attr_table map5_f2() {
  return make_attr_table({{0x5a, 0x5a, EV}, {0x7a, 0x7a, EV}, {0x7d, 0x7d, EV}});
}

constexpr attr_table map6_none() { return make_attr_table({{0x13, 0x13, EV}}); }
constexpr attr_table map6_66() {
  return make_attr_table({
      {0x13, 0x13, EV}, {0x2c, 0x2d, EV}, {0x42, 0x43, EV}, {0x4c, 0x4f, EV},
      {0x96, 0x9f, EV}, {0xa6, 0xaf, EV}, {0xb6, 0xbf, EV},
  });
}
// A row added here appears under both prefixes, because this one builder fills the F3 and the F2
// slot.
constexpr attr_table map6_complex() {  // F3 and F2: complex multiply(-add)
  return make_attr_table({{0x56, 0x57, EV}, {0xd6, 0xd7, EV}});
}

// evex_only is left out, unlike in EV, because these instructions also have a VEX encoding in map
// 7.
constexpr attr_table map7_msr() {  // urdmsr / uwrmsr with a 32-bit MSR index
  return make_attr_table(
      {{0xf8, 0xf8, attr::has_modrm | attr::vector_ok | attr::immediate(imm_kind::four_bytes)}});
}
}  // namespace

// constinit makes the builders run at compile time, so a range reaching past 0xff fails to build
// rather than writing outside entry.
constinit const attr_table insn_evex_map4[INSN_VARIANTS] = {
    with_variant_marks(map4_none(), map4_66(), map4_f3(), map4_f2()), map4_66(), map4_f3(),
    map4_f2()};
constinit const attr_table insn_evex_map5[INSN_VARIANTS] = {
    with_variant_marks(map5_none(), map5_66(), map5_f3(), map5_f2()), map5_66(), map5_f3(),
    map5_f2()};
constinit const attr_table insn_evex_map6[INSN_VARIANTS] = {
    with_variant_marks(map6_none(), map6_66(), map6_complex(), map6_complex()), map6_66(),
    map6_complex(), map6_complex()};
// With no 66 slot, index and last-prefix id differ: F3 is id 2 but index 1, F2 is id 3 but index
// 2. Slot 0 has no forms of its own and holds only prefix_variants at 0xf8.
constinit const attr_table insn_evex_map7[3] = {
    with_variant_marks(make_attr_table(), make_attr_table(), map7_msr(), map7_msr()), map7_msr(),
    map7_msr()};

}  // namespace boot
