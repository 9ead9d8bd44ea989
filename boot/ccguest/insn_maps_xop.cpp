// The XOP maps 8, 9 and 10.
#include "ccguest/insn_attr.h"

namespace boot {

namespace {
constexpr u32 MV = attr::has_modrm | attr::vector_ok;
constexpr u32 MVI = MV | attr::immediate(imm_kind::one_byte);
}  // namespace

constinit const attr_table insn_xop_maps[3] = {
    // Map 8: multiply-accumulate, select, permute, rotate and compare, all
    // with an immediate byte (an imm8 or a fourth register).
    make_attr_table({
        {0x85, 0x87, MVI}, {0x8e, 0x8f, MVI}, {0x95, 0x97, MVI}, {0x9e, 0x9f, MVI},
        {0xa2, 0xa3, MVI}, {0xa6, 0xa6, MVI}, {0xb6, 0xb6, MVI},
        {0xc0, 0xc3, MVI}, {0xcc, 0xcf, MVI}, {0xec, 0xef, MVI},
    }),
    // Map 9: TBM groups, LWP control, fraction extract, shifts and rotates,
    // horizontal adds and subtracts.
    make_attr_table({
        {0x01, 0x01, attr::group(28) | MV}, {0x02, 0x02, attr::group(29) | MV},
        {0x12, 0x12, attr::group(30) | MV},
        {0x80, 0x83, MV}, {0x90, 0x9b, MV},
        {0xc1, 0xc3, MV}, {0xc6, 0xc7, MV}, {0xcb, 0xcb, MV},
        {0xd1, 0xd3, MV}, {0xd6, 0xd7, MV}, {0xdb, 0xdb, MV},
        {0xe1, 0xe3, MV},
    }),
    // Map 10: bextr and the LWP inserts take a 32-bit immediate.
    make_attr_table({
        {0x10, 0x10, MV | attr::immediate(imm_kind::four_bytes)},
        {0x12, 0x12, attr::group(31) | MV},
    }),
};

}  // namespace boot
