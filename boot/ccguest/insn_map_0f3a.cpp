// The three-byte map 0f 3a with its 66, F3 and F2 variants. Every form here
// carries one immediate byte.
#include "ccguest/insn_attr.h"

namespace boot {

namespace {
constexpr u32 MI = attr::has_modrm | attr::immediate(imm_kind::one_byte);
constexpr u32 V = attr::vector_ok;
// With neither vex_only nor evex_only set, MV ties an opcode to no single vector encoding; VX and
// EV each add one of those flags.
constexpr u32 MV = MI | V;
constexpr u32 VX = MI | V | attr::vex_only;
constexpr u32 EV = MI | V | attr::evex_only;

// Each opcode here except 0xcc also has a row in map_66 or map_f3, so with_variant_marks adds to
// its word: 0x0f ends as MI | prefix_variants, while 0xcc stays plain MI.
constexpr attr_table map_none() {
  return make_attr_table({
      {0x08, 0x08, EV}, {0x0a, 0x0a, EV},        // half-precision round-scale
      {0x0f, 0x0f, MI},                          // palignr on MMX registers
      {0x26, 0x27, EV}, {0x56, 0x57, EV}, {0x66, 0x67, EV},
      {0xc2, 0xc2, EV},                          // vcmpph
      {0xcc, 0xcc, MI},                          // sha1rnds4
  });
}

// The builder ORs overlapping ranges, so these are kept disjoint: an opcode in both a VX and an EV
// range would end up vex_only and evex_only at once.
constexpr attr_table map_66() {
  return make_attr_table({
      {0x00, 0x02, VX}, {0x03, 0x03, EV}, {0x04, 0x06, VX},
      {0x08, 0x0f, MV},
      {0x14, 0x17, MV}, {0x18, 0x19, VX}, {0x1a, 0x1b, EV}, {0x1d, 0x1d, VX},
      {0x1e, 0x1f, EV},
      {0x20, 0x22, MV}, {0x23, 0x23, EV}, {0x25, 0x27, EV},
      {0x30, 0x33, VX},                          // mask shifts
      {0x38, 0x39, VX}, {0x3a, 0x3b, EV}, {0x3e, 0x3f, EV},
      {0x40, 0x42, MV}, {0x43, 0x43, EV}, {0x44, 0x44, MV}, {0x46, 0x46, VX},
      {0x4a, 0x4c, VX},
      {0x50, 0x51, EV}, {0x54, 0x57, EV},
      {0x60, 0x63, MV}, {0x66, 0x67, EV},
      {0x70, 0x73, EV},
      {0xce, 0xcf, MV},                          // gf2p8affine
      {0xde, 0xde, VX},                          // vsm3rnds2
      {0xdf, 0xdf, MV},                          // aeskeygenassist
  });
}

constexpr attr_table map_f3() {
  return make_attr_table({
      {0xc2, 0xc2, EV},                          // vcmpsh
      {0xf0, 0xf0, MI},                          // hreset
  });
}

constexpr attr_table map_f2() {
  return make_attr_table({
      {0xf0, 0xf0, VX},                          // rorx
  });
}
}  // namespace

// The index equals the last-prefix id: 1 for 66, 2 for F3, 3 for F2. Opcode 0xf0 has no unprefixed
// form, so slot 0 holds only prefix_variants there.
constinit const attr_table insn_map_0f3a[INSN_VARIANTS] = {
    with_variant_marks(map_none(), map_66(), map_f3(), map_f2()), map_66(), map_f3(), map_f2()};

}  // namespace boot
