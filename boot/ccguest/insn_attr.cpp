// The one-byte map, the binding of every table into the pointer arrays, and
// the lookups the decoder walks through.
#include "ccguest/insn_attr.h"

namespace boot {

using namespace attr_abbrev;

// Indexed by the opcode byte; prefixes are entries too, marked by their prefix id. The bytes 62,
// 8f, c4, c5 and d5 carry a prefix id together with ordinary operand flags, because the decoder
// falls back to reading them as opcodes when they turn out not to be prefixes.
constinit const attr_table primary_table = make_attr_table({
    // ALU rows: r/m forms, AL/eAX immediates.
    {0x00, 0x03, M}, {0x08, 0x0b, M}, {0x10, 0x13, M}, {0x18, 0x1b, M},
    {0x20, 0x23, M}, {0x28, 0x2b, M}, {0x30, 0x33, M}, {0x38, 0x3b, M},
    {0x04, 0x04, I1}, {0x0c, 0x0c, I1}, {0x14, 0x14, I1}, {0x1c, 0x1c, I1},
    {0x24, 0x24, I1}, {0x2c, 0x2c, I1}, {0x34, 0x34, I1}, {0x3c, 0x3c, I1},
    {0x05, 0x05, IZ}, {0x0d, 0x0d, IZ}, {0x15, 0x15, IZ}, {0x1d, 0x1d, IZ},
    {0x25, 0x25, IZ}, {0x2d, 0x2d, IZ}, {0x35, 0x35, IZ}, {0x3d, 0x3d, IZ},
    // Segment pushes and pops, BCD adjusts.
    {0x06, 0x07, X64}, {0x0e, 0x0e, X64}, {0x16, 0x17, X64}, {0x1e, 0x1f, X64},
    {0x27, 0x27, X64}, {0x2f, 0x2f, X64}, {0x37, 0x37, X64}, {0x3f, 0x3f, X64},
    {0x0f, 0x0f, attr::escape(1)},
    {0x26, 0x26, prefix_kind::es}, {0x2e, 0x2e, prefix_kind::cs},
    {0x36, 0x36, prefix_kind::ss}, {0x3e, 0x3e, prefix_kind::ds},
    {0x40, 0x4f, prefix_kind::rex},
    {0x50, 0x5f, D64},
    {0x60, 0x61, X64},
    {0x62, 0x62, prefix_kind::evex | M},
    {0x63, 0x63, M},
    {0x64, 0x64, prefix_kind::fs}, {0x65, 0x65, prefix_kind::gs},
    {0x66, 0x66, prefix_kind::operand_size}, {0x67, 0x67, prefix_kind::address_size},
    {0x68, 0x68, IZ}, {0x69, 0x69, IZ | M}, {0x6a, 0x6a, I1 | D64}, {0x6b, 0x6b, I1 | M},
    {0x70, 0x7f, I1 | NR2},
    {0x80, 0x80, attr::group(1) | I1 | M}, {0x81, 0x81, attr::group(1) | IZ | M},
    {0x82, 0x82, attr::group(1) | I1 | M | X64}, {0x83, 0x83, attr::group(1) | I1 | M},
    {0x84, 0x8e, M},
    {0x8f, 0x8f, prefix_kind::xop | attr::group(2) | M | D64},
    {0x9a, 0x9a, IP | X64},
    {0x9c, 0x9d, D64},
    {0xa0, 0xa3, attr::memory_offset | NR2},
    {0xa4, 0xa7, NR2}, {0xaa, 0xaf, NR2},
    {0xa8, 0xa8, I1 | NR2}, {0xa9, 0xa9, IZ | NR2},
    {0xb0, 0xb7, I1}, {0xb8, 0xbf, IV},
    {0xc0, 0xc1, attr::group(3) | I1 | M},
    {0xc2, 0xc2, I2 | D64},
    {0xc4, 0xc4, prefix_kind::vex3 | M}, {0xc5, 0xc5, prefix_kind::vex2 | M},
    {0xc6, 0xc6, attr::group(4) | I1 | M}, {0xc7, 0xc7, attr::group(5) | IZ | M},
    {0xc8, 0xc8, I2 | attr::second_immediate}, {0xc9, 0xc9, D64}, {0xca, 0xca, I2},
    {0xcd, 0xcd, I1}, {0xce, 0xce, X64},
    {0xd0, 0xd3, attr::group(3) | M},
    {0xd4, 0xd4, I1 | X64}, {0xd5, 0xd5, prefix_kind::rex2 | I1},
    {0xd8, 0xdf, M},
    {0xe0, 0xe3, I1 | D64 | NR2}, {0xeb, 0xeb, I1 | D64 | NR2},
    {0xe4, 0xe7, I1 | NR2},
    {0xe8, 0xe9, IZ | D64 | NR2},
    {0xea, 0xea, IP | NR2 | X64},
    {0xec, 0xef, NR2},
    {0xf0, 0xf0, prefix_kind::lock}, {0xf2, 0xf2, prefix_kind::repne}, {0xf3, 0xf3, prefix_kind::rep},
    {0xf6, 0xf6, attr::group(6) | M}, {0xf7, 0xf7, attr::group(7) | M},
    {0xfe, 0xfe, attr::group(8) | M}, {0xff, 0xff, attr::group(9) | M},
});

// The first index is the escape id, group id or vector map number, the second the prefix variant,
// with 0 for none. XOP has no variants and is indexed by map number minus 8. Slots not bound stay
// null, and the lookups treat null as "no such table".
const u32 *escape_tables[4][4];
const u32 *vector_tables[32][4];
const u32 *group_tables[32][4];
const u32 *xop_tables[24];

// Must run before the first decode. Until then only the one-byte map works, and an opcode behind
// 0f gets no attributes, so its ModRM and immediates would go unread.
void insn_tables_bind() {
  for (int p = 0; p < INSN_VARIANTS; ++p) {
    // Legacy escapes and vector prefixes share these three maps. Maps 4 to 7 are entered in
    // vector_tables alone, so no escape sequence reaches them.
    escape_tables[1][p] = vector_tables[1][p] = insn_map_0f[p].entry;
    escape_tables[2][p] = vector_tables[2][p] = insn_map_0f38[p].entry;
    escape_tables[3][p] = vector_tables[3][p] = insn_map_0f3a[p].entry;
    vector_tables[4][p] = insn_evex_map4[p].entry;
    vector_tables[5][p] = insn_evex_map5[p].entry;
    vector_tables[6][p] = insn_evex_map6[p].entry;
  }
  // EVEX map 7 has no 66 form.
  vector_tables[7][0] = insn_evex_map7[0].entry;
  // The source array is packed, so its indexes 1 and 2 do not match the variant numbers and are
  // placed by hand. The 66 slot stays null, which makes insn_attr_vex return 0 for it.
  vector_tables[7][prefix_kind::rep] = insn_evex_map7[1].entry;
  vector_tables[7][prefix_kind::repne] = insn_evex_map7[2].entry;
  for (int i = 0; i < 3; ++i) xop_tables[i] = insn_xop_maps[i].entry;
  // The slot list and the table list run in parallel: entry i of one says where table i of the
  // other belongs, so both must keep the same order.
  for (int i = 0; i < INSN_GROUP_TABLES; ++i)
    group_tables[insn_group_slots[i].group][insn_group_slots[i].variant] = insn_group_tables[i].entry;
}

u32 insn_attr_primary(u8 opcode) { return primary_table.entry[opcode]; }

int insn_attr_last_prefix_id(u8 prefix) {
  u32 id = attr::prefix_id(primary_table.entry[prefix]);
  // Other prefixes, such as segment overrides, have ids outside this range and give 0, the same
  // answer as no prefix.
  return id >= 1 && id <= prefix_kind::variant_max ? static_cast<int>(id) : 0;
}

// Guards the second index of the pointer arrays, which have four columns.
static bool valid_prefix_id(int p) { return p >= 0 && p <= static_cast<int>(prefix_kind::variant_max); }

u32 insn_attr_escape(u8 opcode, int last_prefix_id, u32 escaping) {
  if (!valid_prefix_id(last_prefix_id)) return 0;
  u32 e = attr::escape_id(escaping);
  const u32 *t = escape_tables[e][0];
  if (!t) return 0;
  u32 a = t[opcode];
  // The plain entry decides whether a prefix matters. Without the flag, 66, F2 or F3 leaves the
  // opcode's meaning alone and the plain entry stands; with it, the variant's entry replaces the
  // plain one entirely.
  if ((a & attr::prefix_variants) && last_prefix_id) {
    const u32 *v = escape_tables[e][last_prefix_id];
    return v ? v[opcode] : 0;
  }
  return a;
}

u32 insn_attr_group(u8 modrm, int last_prefix_id, u32 group_attrs) {
  if (!valid_prefix_id(last_prefix_id)) return 0;
  u32 g = attr::group_id(group_attrs);
  // The opcode's own flags survive, so the immediate of 80 to 83 applies to every row. The group
  // id is removed because it has done its work once the row is chosen.
  u32 common = group_attrs & ~attr::group_id_mask;
  const u32 *t = group_tables[g][0];
  if (!t) return common;
  // The reg field picks the row: for 83 ec, 0xec >> 3 is 0x1d, and its low three bits give row 5,
  // SUB.
  u32 r = (modrm >> 3) & 7;
  u32 a = t[r];
  if ((a & attr::prefix_variants) && last_prefix_id) {
    const u32 *v = group_tables[g][last_prefix_id];
    return v ? (v[r] | common) : common;
  }
  return a | common;
}

u32 insn_attr_vex(u8 opcode, u8 m, u8 pp) {
  if (m > 31 || pp > prefix_kind::variant_max) return 0;
  const u32 *t = vector_tables[m][0];
  if (!t) return 0;
  u32 a = t[opcode];
  // Unlike a legacy prefix, pp is part of the opcode's identity, so the variant table is used
  // without asking for a flag. Groups are the exception: their entry is returned as it is, and
  // insn_attr_group applies the variant later.
  if (!attr::group_id(a) && pp) {
    const u32 *v = vector_tables[m][pp];
    return v ? v[opcode] : 0;
  }
  return a;
}

u32 insn_attr_xop(u8 opcode, u8 map) {
  // Maps 8 to 31 become slots 0 to 23. A smaller number goes negative and is refused before it can
  // index the array.
  int slot = static_cast<int>(map) - 8;
  if (slot < 0 || slot > 23) return 0;
  const u32 *t = xop_tables[slot];
  return t ? t[opcode] : 0;
}

}  // namespace boot
