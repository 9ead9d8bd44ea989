// Opcode attribute words: what the decoder needs to know about one opcode,
// and the tables that hold them for every opcode map.
#pragma once
#include "boot/types.h"

namespace boot {

// The attribute word: a prefix kind, an escape to another map, a ModRM
// group, an immediate kind, and flags.
namespace attr {
constexpr u32 prefix_id_mask = 0x1fu;
constexpr u32 escape_id_shift = 5;
constexpr u32 escape_id_mask = 0x3u << escape_id_shift;
constexpr u32 group_id_shift = 7;
constexpr u32 group_id_mask = 0x1fu << group_id_shift;
constexpr u32 immediate_kind_shift = 12;
constexpr u32 immediate_kind_mask = 0x7u << immediate_kind_shift;
constexpr u32 has_modrm = 1u << 15;
constexpr u32 force_64 = 1u << 16;
constexpr u32 second_immediate = 1u << 17;
constexpr u32 memory_offset = 1u << 18;
constexpr u32 prefix_variants = 1u << 19;
constexpr u32 vector_ok = 1u << 20;
constexpr u32 vex_only = 1u << 21;
constexpr u32 evex_only = 1u << 22;
constexpr u32 no_rex2 = 1u << 23;
constexpr u32 scalable_16 = 1u << 25;
constexpr u32 invalid_64 = 1u << 26;

constexpr u32 escape(u32 id) { return id << escape_id_shift; }
constexpr u32 group(u32 id) { return id << group_id_shift; }
constexpr u32 immediate(u32 kind) { return kind << immediate_kind_shift; }

constexpr u32 prefix_id(u32 a) { return a & prefix_id_mask; }
constexpr u32 escape_id(u32 a) { return (a & escape_id_mask) >> escape_id_shift; }
constexpr u32 group_id(u32 a) { return (a & group_id_mask) >> group_id_shift; }
constexpr u32 immediate_kind(u32 a) { return (a & immediate_kind_mask) >> immediate_kind_shift; }
}  // namespace attr

// Immediate kinds, named by what they read.
namespace imm_kind {
constexpr u32 one_byte = 1;
constexpr u32 two_bytes = 2;
constexpr u32 four_bytes = 3;
constexpr u32 eight_bytes = 4;     // in two halves
constexpr u32 far_pointer = 5;     // offset of the operand size, then a 2-byte selector
constexpr u32 operand_max_4 = 6;   // the operand size, capped at 4 bytes
constexpr u32 operand_size = 7;    // 2, 4, or 8 in two halves
}  // namespace imm_kind

// Prefix kinds of the one-byte map. 1-11 are the legacy prefixes; 1-3 double
// as the last-prefix ids that pick a variant table (the VEX pp numbering).
namespace prefix_kind {
constexpr u32 operand_size = 1;
constexpr u32 rep = 2;
constexpr u32 repne = 3;
constexpr u32 lock = 4;
constexpr u32 cs = 5;
constexpr u32 ds = 6;
constexpr u32 es = 7;
constexpr u32 fs = 8;
constexpr u32 gs = 9;
constexpr u32 ss = 10;
constexpr u32 address_size = 11;
constexpr u32 rex = 12;
constexpr u32 vex2 = 13;
constexpr u32 vex3 = 14;
constexpr u32 evex = 15;
constexpr u32 rex2 = 16;
constexpr u32 xop = 17;
constexpr u32 variant_max = 3;
constexpr u32 legacy_max = 11;
}  // namespace prefix_kind

namespace attr {
constexpr bool is_legacy_prefix(u32 a) { return prefix_id(a) >= 1 && prefix_id(a) <= prefix_kind::legacy_max; }
}  // namespace attr

// Short names the table sources write their rows with.
namespace attr_abbrev {
constexpr u32 M = attr::has_modrm;
constexpr u32 I1 = attr::immediate(imm_kind::one_byte);
constexpr u32 I2 = attr::immediate(imm_kind::two_bytes);
constexpr u32 I4 = attr::immediate(imm_kind::four_bytes);
constexpr u32 IP = attr::immediate(imm_kind::far_pointer);
constexpr u32 IZ = attr::immediate(imm_kind::operand_max_4);
constexpr u32 IV = attr::immediate(imm_kind::operand_size);
constexpr u32 D64 = attr::force_64;
constexpr u32 PV = attr::prefix_variants;
constexpr u32 V = attr::vector_ok;
constexpr u32 NR2 = attr::no_rex2;
constexpr u32 X64 = attr::invalid_64;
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
    if (p66.entry[op] | pf3.entry[op] | pf2.entry[op]) own.entry[op] |= attr::prefix_variants;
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
