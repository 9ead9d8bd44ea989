// Opcode attribute words: what the decoder needs to know about one opcode,
// and the tables that hold them for every opcode map.
#pragma once
#include "boot/types.h"

namespace boot {

// Attribute word fields.
constexpr u32 INAT_PREFIX_MASK = 0x1fu;
constexpr u32 INAT_ESCAPE_SHIFT = 5;
constexpr u32 INAT_ESCAPE_MASK = 0x3u << INAT_ESCAPE_SHIFT;
constexpr u32 INAT_GROUP_SHIFT = 7;
constexpr u32 INAT_GROUP_MASK = 0x1fu << INAT_GROUP_SHIFT;
constexpr u32 INAT_IMM_SHIFT = 12;
constexpr u32 INAT_IMM_MASK = 0x7u << INAT_IMM_SHIFT;
constexpr u32 INAT_MODRM = 1u << 15;
constexpr u32 INAT_FORCE64 = 1u << 16;
constexpr u32 INAT_SCNDIMM = 1u << 17;
constexpr u32 INAT_MOFFSET = 1u << 18;
constexpr u32 INAT_VARIANT = 1u << 19;
constexpr u32 INAT_VEXOK = 1u << 20;
constexpr u32 INAT_VEXONLY = 1u << 21;
constexpr u32 INAT_EVEXONLY = 1u << 22;
constexpr u32 INAT_NO_REX2 = 1u << 23;
constexpr u32 INAT_SCALABLE16 = 1u << 25;
constexpr u32 INAT_INV64 = 1u << 26;

// Immediate kinds.
constexpr u32 INAT_IMM_BYTE = 1;
constexpr u32 INAT_IMM_WORD = 2;
constexpr u32 INAT_IMM_DWORD = 3;
constexpr u32 INAT_IMM_QWORD = 4;
constexpr u32 INAT_IMM_PTR = 5;
constexpr u32 INAT_IMM_VWORD32 = 6;
constexpr u32 INAT_IMM_VWORD = 7;

// Prefix kinds of the one-byte map. 1-11 are the legacy prefixes; 1-3 double
// as the last-prefix ids that pick a variant table (the VEX pp numbering).
constexpr u32 INAT_PFX_OPNDSZ = 1;
constexpr u32 INAT_PFX_REPE = 2;
constexpr u32 INAT_PFX_REPNE = 3;
constexpr u32 INAT_PFX_LOCK = 4;
constexpr u32 INAT_PFX_CS = 5;
constexpr u32 INAT_PFX_DS = 6;
constexpr u32 INAT_PFX_ES = 7;
constexpr u32 INAT_PFX_FS = 8;
constexpr u32 INAT_PFX_GS = 9;
constexpr u32 INAT_PFX_SS = 10;
constexpr u32 INAT_PFX_ADDRSZ = 11;
constexpr u32 INAT_PFX_REX = 12;
constexpr u32 INAT_PFX_VEX2 = 13;
constexpr u32 INAT_PFX_VEX3 = 14;
constexpr u32 INAT_PFX_EVEX = 15;
constexpr u32 INAT_PFX_REX2 = 16;
constexpr u32 INAT_PFX_XOP = 17;
constexpr u32 INAT_LSTPFX_MAX = 3;
constexpr u32 INAT_LGCPFX_MAX = 11;

constexpr u32 inat_escape(u32 id) { return id << INAT_ESCAPE_SHIFT; }
constexpr u32 inat_group(u32 id) { return id << INAT_GROUP_SHIFT; }
constexpr u32 inat_imm(u32 kind) { return kind << INAT_IMM_SHIFT; }

constexpr u32 inat_prefix_id(u32 a) { return a & INAT_PREFIX_MASK; }
constexpr u32 inat_escape_id(u32 a) { return (a & INAT_ESCAPE_MASK) >> INAT_ESCAPE_SHIFT; }
constexpr u32 inat_group_id(u32 a) { return (a & INAT_GROUP_MASK) >> INAT_GROUP_SHIFT; }
constexpr u32 inat_imm_kind(u32 a) { return (a & INAT_IMM_MASK) >> INAT_IMM_SHIFT; }
constexpr bool inat_is_legacy_prefix(u32 a) {
  return inat_prefix_id(a) >= 1 && inat_prefix_id(a) <= INAT_LGCPFX_MAX;
}

// Short names the table sources write their rows with.
namespace attr_abbrev {
constexpr u32 M = INAT_MODRM;
constexpr u32 I1 = inat_imm(INAT_IMM_BYTE);
constexpr u32 I2 = inat_imm(INAT_IMM_WORD);
constexpr u32 I4 = inat_imm(INAT_IMM_DWORD);
constexpr u32 IP = inat_imm(INAT_IMM_PTR);
constexpr u32 IZ = inat_imm(INAT_IMM_VWORD32);
constexpr u32 IV = inat_imm(INAT_IMM_VWORD);
constexpr u32 D64 = INAT_FORCE64;
constexpr u32 PV = INAT_VARIANT;
constexpr u32 V = INAT_VEXOK;
constexpr u32 NR2 = INAT_NO_REX2;
constexpr u32 X64 = INAT_INV64;
}  // namespace attr_abbrev

// Table shapes and the compile-time builder the table sources use: a table is
// written as ranges of opcodes sharing one word, everything else stays 0.
struct attr_table {
  u32 entry[256];
};
struct group_table {
  u32 entry[8];
};
struct attr_range {
  u32 first;
  u32 last;
  u32 word;
};

template <size_t N>
constexpr attr_table make_attr_table(const attr_range (&ranges)[N]) {
  attr_table t{};
  for (size_t i = 0; i < N; ++i)
    for (u32 op = ranges[i].first; op <= ranges[i].last; ++op) t.entry[op] |= ranges[i].word;
  return t;
}
constexpr attr_table make_attr_table() { return attr_table{}; }

// A no-prefix table holds a row for every opcode of the map: its own form, if
// any, marked as having variants wherever a prefixed table defines the opcode.
constexpr attr_table with_variant_marks(attr_table own, const attr_table &p66, const attr_table &pf3,
                                        const attr_table &pf2) {
  for (int op = 0; op < 256; ++op)
    if (p66.entry[op] | pf3.entry[op] | pf2.entry[op]) own.entry[op] |= INAT_VARIANT;
  return own;
}

// Variant order inside every map: no prefix, 66, F3, F2.
constexpr int INSN_VARIANTS = 4;

extern const attr_table primary_table;
extern const attr_table insn_map_0f[INSN_VARIANTS];
extern const attr_table insn_map_0f38[INSN_VARIANTS];
extern const attr_table insn_map_0f3a[INSN_VARIANTS];
extern const attr_table insn_evex_map4[INSN_VARIANTS];
extern const attr_table insn_evex_map5[INSN_VARIANTS];
extern const attr_table insn_evex_map6[INSN_VARIANTS];
extern const attr_table insn_evex_map7[3];  // no prefix, F3, F2: map 7 has no 66 form
extern const attr_table insn_xop_maps[3];               // maps 8, 9, 10
constexpr int INSN_GROUP_TABLES = 36;
struct group_slot {
  u8 group;
  u8 variant;
};
extern const group_table insn_group_tables[INSN_GROUP_TABLES];
extern const group_slot insn_group_slots[INSN_GROUP_TABLES];

// Pointer arrays, empty until insn_tables_bind fills them. They are filled by
// code so the image carries no absolute table addresses in its data.
extern const u32 *escape_tables[4][4];
extern const u32 *vector_tables[32][4];
extern const u32 *group_tables[32][4];
extern const u32 *xop_tables[24];

void insn_tables_bind();
u32 insn_attr_primary(u8 opcode);
int insn_attr_last_prefix_id(u8 prefix);
u32 insn_attr_escape(u8 opcode, int last_prefix_id, u32 escaping);
u32 insn_attr_group(u8 modrm, int last_prefix_id, u32 group_attrs);
u32 insn_attr_vex(u8 opcode, u8 m, u8 pp);
u32 insn_attr_xop(u8 opcode, u8 map);

}  // namespace boot
