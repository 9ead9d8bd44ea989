/*
 * Checks the instruction attribute tables and the functions that look opcodes up in them. The
 * static tables hold one attribute word per opcode, and insn_tables_bind fills the pointer tables
 * that lead to them by map, prefix and group, so the fixture binds once before the first test.
 * Some tests read the static tables directly for counts and escapes, and others go through the
 * lookups for exact values, group merging and out-of-range arguments. The last test counts the
 * bound slots themselves.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ccguest/insn_attr.h"

namespace boot {
namespace {

class AttrTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { insn_tables_bind(); }
};

// Reads 256 entries whatever it is given, so it does not suit the group tables, which have only 8.
int nonzero(const u32 *t) {
  int n = 0;
  for (int i = 0; i < 256; ++i) n += t[i] != 0;
  return n;
}

TEST_F(AttrTables, TablesHoldTheirNumberOfOpcodes) {
  // Within a map the index is the prefix id: 0 for none, 1 for 66, 2 for F3, 3 for F2. Map 7 has
  // no 66 table, so its F3 and F2 tables move down to 1 and 2. The XOP tables start at map 8. A
  // count shows an entry lost or added, but not a wrong value.
  struct {
    const char *name;
    const u32 *table;
    int count;
  } cases[] = {
      {"0f", insn_map_0f[0].entry, 222},          {"66 0f", insn_map_0f[1].entry, 126},
      {"f3 0f", insn_map_0f[2].entry, 34},        {"f2 0f", insn_map_0f[3].entry, 34},
      {"0f 38", insn_map_0f38[0].entry, 213},     {"66 0f 38", insn_map_0f38[1].entry, 202},
      {"f3 0f 38", insn_map_0f38[2].entry, 50},   {"f2 0f 38", insn_map_0f38[3].entry, 26},
      {"0f 3a", insn_map_0f3a[0].entry, 75},      {"66 0f 3a", insn_map_0f3a[1].entry, 72},
      {"f3 0f 3a", insn_map_0f3a[2].entry, 2},    {"f2 0f 3a", insn_map_0f3a[3].entry, 1},
      {"map 4", insn_evex_map4[0].entry, 83},     {"66 map 4", insn_evex_map4[1].entry, 49},
      {"f3 map 4", insn_evex_map4[2].entry, 5},   {"f2 map 4", insn_evex_map4[3].entry, 17},
      {"map 5", insn_evex_map5[0].entry, 25},     {"66 map 5", insn_evex_map5[1].entry, 11},
      {"f3 map 5", insn_evex_map5[2].entry, 18},  {"f2 map 5", insn_evex_map5[3].entry, 3},
      {"map 6", insn_evex_map6[0].entry, 43},     {"66 map 6", insn_evex_map6[1].entry, 39},
      {"f3 map 6", insn_evex_map6[2].entry, 4},   {"f2 map 6", insn_evex_map6[3].entry, 4},
      {"map 7", insn_evex_map7[0].entry, 1},      {"f3 map 7", insn_evex_map7[1].entry, 1},
      {"f2 map 7", insn_evex_map7[2].entry, 1},   {"xop 8", insn_xop_maps[0].entry, 26},
      {"xop 9", insn_xop_maps[1].entry, 34},      {"xop 10", insn_xop_maps[2].entry, 2},
  };
  for (auto &c : cases) EXPECT_EQ(nonzero(c.table), c.count) << c.name;
}

TEST_F(AttrTables, PrimaryMapHasExactly32ZeroOpcodes) {
  // The list names 32 different opcodes. Together with the count of 32 zeros it proves that no
  // other opcode is zero.
  const u8 zero[] = {0x6c, 0x6d, 0x6e, 0x6f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
                     0x97, 0x98, 0x99, 0x9b, 0x9e, 0x9f, 0xc3, 0xcb, 0xcc, 0xcf, 0xd6,
                     0xd7, 0xf1, 0xf4, 0xf5, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
  int zeros = 0;
  for (int op = 0; op < 256; ++op) zeros += insn_attr_primary(static_cast<u8>(op)) == 0;
  EXPECT_EQ(zeros, 32);
  // The cast makes a failure print the opcode as a number instead of a character.
  for (u8 op : zero) EXPECT_EQ(insn_attr_primary(op), 0u) << int(op);
}

// Entries whose values are fixed by the instruction set's own rules.
TEST_F(AttrTables, TellingEntries) {
  constexpr u32 M = attr::has_modrm, I1 = attr::immediate(imm_kind::one_byte);
  constexpr u32 V = attr::vector_ok, PV = attr::prefix_variants;
  // Takes the map first and builds the attribute word that the preceding escape byte would have
  // produced: map 1 is 0f, 2 is 0f 38 and 3 is 0f 3a. So esc(3, 1, 0x00) looks up 66 0f 3a 00.
  auto esc = [](int map, int p, u8 op) { return insn_attr_escape(op, p, attr::escape(map)); };
  // Whole words are compared, so a stray extra bit fails as surely as a missing one. The primary
  // rows are written as raw numbers, which also pins the bit layout that the attr helpers use; a
  // change to that layout has to be made here too.
  struct {
    const char *name;
    u32 got;
    u32 want;
  } cases[] = {
      {"primary 62", insn_attr_primary(0x62), 0x0000800f},
      {"primary 8f", insn_attr_primary(0x8f), 0x00018111},
      {"primary c7", insn_attr_primary(0xc7), 0x0000e280},
      {"primary d5", insn_attr_primary(0xd5), 0x00001010},
      {"primary ea", insn_attr_primary(0xea), 0x04805000},
      {"0f 00", esc(1, 0, 0x00), attr::group(10) | M},
      {"0f 01", esc(1, 0, 0x01), attr::group(11) | M},
      {"0f 05", esc(1, 0, 0x05), 0},
      {"0f 0b", esc(1, 0, 0x0b), 0},
      {"0f a2", esc(1, 0, 0xa2), 0},
      {"0f 0f", esc(1, 0, 0x0f), I1 | M},
      {"0f 10", esc(1, 0, 0x10), M | PV | V},
      {"0f 17", esc(1, 0, 0x17), M | PV | V},
      {"0f 30", esc(1, 0, 0x30), attr::no_rex2},
      {"0f 38", esc(1, 0, 0x38), attr::escape(2)},
      {"0f 3a", esc(1, 0, 0x3a), attr::escape(3)},
      {"0f 77", esc(1, 0, 0x77), V},
      {"0f 85", esc(1, 0, 0x85), attr::immediate(imm_kind::operand_max_4) | attr::force_64 | attr::no_rex2},
      {"0f a0", esc(1, 0, 0xa0), attr::force_64},
      {"0f ba", esc(1, 0, 0xba), attr::group(23) | I1 | M},
      {"0f c2", esc(1, 0, 0xc2), I1 | M | PV | V},
      {"66 0f 3a 00", esc(3, 1, 0x00), I1 | M | V | attr::vex_only},
      {"66 0f 38 12", esc(2, 1, 0x12), M | V | attr::evex_only},
      {"map 4 11", insn_attr_vex(0x11, 4, 0), M | PV | V | attr::evex_only | attr::scalable_16},
      {"map 7 f8", insn_attr_vex(0xf8, 7, 0), PV},
      {"f3 map 7 f8", insn_attr_vex(0xf8, 7, 2), attr::immediate(imm_kind::four_bytes) | M | V},
      {"f2 map 7 f8", insn_attr_vex(0xf8, 7, 3), attr::immediate(imm_kind::four_bytes) | M | V},
      {"xop 8 c0", insn_attr_xop(0xc0, 8), I1 | M | V},
      {"xop 9 01", insn_attr_xop(0x01, 9), attr::group(28) | M | V},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The first argument is a ModRM byte, whose bits 3 to 5 choose the group member: 0xc0 is /0, 0xc8
// is /1, 0xd0 is /2, 0xf0 is /6 and 0xf8 is /7. The member's attributes are joined to those of the
// opcode and the group id is dropped. Where no table is bound, the opcode's own attributes come
// back, again without the group id.
TEST_F(AttrTables, GroupMembersAddToTheOpcodeAttributes) {
  const u32 f6 = insn_attr_primary(0xf6), f7 = insn_attr_primary(0xf7);
  const u32 c6 = insn_attr_primary(0xc6);
  const u32 c7_0f = insn_attr_escape(0xc7, 0, attr::escape(1));
  constexpr u32 M = attr::has_modrm;
  struct {
    const char *name;
    u32 got;
    u32 want;
  } cases[] = {
      {"f6 /0 imm8", insn_attr_group(0xc0, 0, f6), M | attr::immediate(imm_kind::one_byte)},
      {"f6 /2 none", insn_attr_group(0xd0, 0, f6), M},
      {"f7 /1 imm capped", insn_attr_group(0xc8, 0, f7), M | attr::immediate(imm_kind::operand_max_4)},
      {"c6 /7 xabort", insn_attr_group(0xf8, 0, c6), M | attr::immediate(imm_kind::one_byte)},
      {"0f c7 /6 F3 variant", insn_attr_group(0xf0, 2, c7_0f), M},
      {"0f c7 /6 F2 has no table", insn_attr_group(0xf0, 3, c7_0f), c7_0f & ~attr::group_id_mask},
      {"0f c7 /6 no prefix", insn_attr_group(0xf0, 0, c7_0f), M | attr::prefix_variants},
      {"group without table", insn_attr_group(0xc0, 0, insn_attr_primary(0x80)),
       insn_attr_primary(0x80) & ~attr::group_id_mask},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each argument here has no table behind it: an id below or above its range, or a slot left
// unbound. A group lookup with a prefix id outside 0 to 3 yields zero, unlike one with a valid
// prefix and no table, which keeps the opcode's attributes.
TEST_F(AttrTables, LookupsOutsideTheirRangesYieldZero) {
  const u32 c7_0f = insn_attr_escape(0xc7, 0, attr::escape(1));
  struct {
    const char *name;
    u32 got;
  } cases[] = {
      {"map 7 has no 66 table", insn_attr_vex(0xf8, 7, 1)},
      {"xop map 7", insn_attr_xop(0xc0, 7)},
      {"xop map 32", insn_attr_xop(0xc0, 32)},
      {"xop map 11 unbound", insn_attr_xop(0xc0, 11)},
      {"vex map 32", insn_attr_vex(0x10, 32, 0)},
      {"vex pp 4", insn_attr_vex(0x10, 1, 4)},
      {"vex map 0", insn_attr_vex(0x10, 0, 0)},
      {"escape id 0", insn_attr_escape(0x10, 0, 0)},
      {"escape prefix id 4", insn_attr_escape(0x10, 4, attr::escape(1))},
      {"escape prefix id -1", insn_attr_escape(0x10, -1, attr::escape(1))},
      {"group prefix id 4", insn_attr_group(0xf0, 4, c7_0f)},
      {"group prefix id -1", insn_attr_group(0xf0, -1, c7_0f)},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, 0u) << c.name;
}

TEST_F(AttrTables, LastPrefixIdOnlyFor66F3F2) {
  for (int b = 0; b < 256; ++b) {
    // These ids are the table indexes used throughout, so F3 comes before F2 although its byte
    // value is higher. Any other byte gives 0, the index of the unprefixed table.
    int want = b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0;
    EXPECT_EQ(insn_attr_last_prefix_id(static_cast<u8>(b)), want) << b;
  }
}

// The opcode stage appends one byte per escape to a four-byte field, so an
// escape id anywhere but at 0f, 0f 38 and 0f 3a would run it past its end.
TEST_F(AttrTables, OnlyThe0fEscapesLeadFurther) {
  // Appends the index of each entry that carries an escape id. The caller passes the table's
  // length, as group tables have 8 entries and the others 256.
  auto escapes = [](const u32 *t, int n, std::vector<int> *at) {
    for (int op = 0; op < n; ++op)
      if (attr::escape_id(t[op])) at->push_back(op);
  };
  std::vector<int> primary, map0f;
  escapes(primary_table.entry, 256, &primary);
  escapes(insn_map_0f[0].entry, 256, &map0f);
  EXPECT_EQ(primary, std::vector<int>({0x0f}));
  EXPECT_EQ(map0f, std::vector<int>({0x38, 0x3a}));
  std::vector<int> elsewhere;
  // Starts at 1 because the unprefixed 0f table was checked above and may hold its two escapes.
  // The prefixed tables must hold none, not even at 38 and 3a.
  for (int v = 1; v < INSN_VARIANTS; ++v) escapes(insn_map_0f[v].entry, 256, &elsewhere);
  for (const attr_table *maps : {insn_map_0f38, insn_map_0f3a, insn_evex_map4, insn_evex_map5,
                                 insn_evex_map6})
    for (int v = 0; v < INSN_VARIANTS; ++v) escapes(maps[v].entry, 256, &elsewhere);
  // Map 7 and the XOP maps are walked by their own length, since they do not have a table for
  // every prefix variant.
  for (const auto &t : insn_evex_map7) escapes(t.entry, 256, &elsewhere);
  for (const auto &t : insn_xop_maps) escapes(t.entry, 256, &elsewhere);
  for (const auto &t : insn_group_tables) escapes(t.entry, 8, &elsewhere);
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.size();
}

TEST_F(AttrTables, BindingFillsExactlyTheListedSlots) {
  insn_tables_bind();  // idempotent
  int escape = 0, vector = 0, group = 0, xop = 0;
  for (auto &row : escape_tables)
    for (auto *t : row) escape += t != nullptr;
  for (auto &row : vector_tables)
    for (auto *t : row) vector += t != nullptr;
  for (auto &row : group_tables)
    for (auto *t : row) group += t != nullptr;
  for (auto *t : xop_tables) xop += t != nullptr;
  // Three escape maps with four prefix variants each make 12.
  EXPECT_EQ(escape, 12);
  // The 12 escape tables serve again as vector maps 1 to 3, maps 4 to 6 add 12 more, and map 7
  // adds 3.
  EXPECT_EQ(vector, 27);
  EXPECT_EQ(group, 36);
  EXPECT_EQ(xop, 3);
  EXPECT_EQ(escape_tables[0][0], nullptr);
  // The missing 66 table of map 7 leaves a null slot, which the lookup has to turn into zero.
  EXPECT_EQ(vector_tables[7][1], nullptr);
  // Both slots point to the same table, so a change to an F2 0f 38 entry affects legacy and vector
  // decoding alike.
  EXPECT_EQ(vector_tables[2][3], escape_tables[2][3]);
  // A group may be bound for some prefixes only: this one has a table for F3 but none for F2.
  EXPECT_NE(group_tables[24][2], nullptr);
  EXPECT_EQ(group_tables[24][3], nullptr);
  EXPECT_EQ(group_tables[1][0], nullptr);
}

}  // namespace
}  // namespace boot
