// ModRM groups: opcodes whose ModRM reg field picks the operation, and with it
// an immediate or a 64-bit operand default. Entries add to the attributes of
// the opcode that carries the group.
#include "ccguest/insn_attr.h"

namespace boot {

namespace {
using namespace attr_abbrev;
constexpr u32 VX = attr::vex_only;
constexpr u32 EV = attr::evex_only;
}  // namespace

constinit const group_table insn_group_tables[INSN_GROUP_TABLES] = {
    {{I1 | M, 0, 0, 0, 0, 0, 0, I1}},                      // 4: c6 (mov, xabort)
    {{IZ | M, 0, 0, 0, 0, 0, 0, IZ}},                      // 5: c7 (mov, xbegin)
    {{I1 | M, I1 | M, M, M, M, M, M, M}},                  // 6: f6
    {{IZ | M, IZ | M, M, M, M, M, M, M}},                  // 7: f7
    {{M, M, 0, 0, 0, 0, 0, 0}},                            // 8: fe
    {{M, M, M | D64, M, M | D64, M, M | D64, 0}},          // 9: ff
    {{M, M, M, M, M, M, PV, 0}},                           // 10: 0f 00
    {{0, 0, 0, 0, 0, 0, M, 0}},                            // 10 F2
    {{M, M, M, M, M, PV, M, M}},                           // 11: 0f 01
    {{0, 0, 0, 0, 0, M, 0, 0}},                            // 11 F3
    {{M, M, M, M, 0, 0, 0, 0}},                            // 13: 0f 18
    {{M, 0, 0, 0, 0, 0, 0, 0}},                            // 14: 0f 1c
    {{0, PV, 0, 0, 0, 0, 0, 0}},                           // 15: 0f 1e
    {{0, M, 0, 0, 0, 0, 0, 0}},                            // 15 F3
    {{0, 0, I1 | M | PV, 0, I1 | M | PV, 0, I1 | M | PV, 0}},  // 16: 0f 71
    {{0, 0, I1 | M | V, 0, I1 | M | V, 0, I1 | M | V, 0}},     // 16 66
    {{PV, PV, I1 | M | PV, 0, I1 | M | PV, 0, I1 | M | PV, 0}},  // 17: 0f 72
    {{I1 | M | V | EV, I1 | M | V | EV, I1 | M | V, 0, I1 | M | V, 0, I1 | M | V, 0}},  // 17 66
    {{0, 0, I1 | M | PV, PV, 0, 0, I1 | M | PV, PV}},      // 18: 0f 73
    {{0, 0, I1 | M | V, I1 | M | V, 0, 0, I1 | M | V, I1 | M | V}},  // 18 66
    {{PV, PV, M | PV | V, M | PV | V, PV, PV, PV, 0}},     // 21: 0f ae
    {{0, 0, 0, 0, 0, 0, M, 0}},                            // 21 66
    {{M, M, M, M, M, M, M, 0}},                            // 21 F3
    {{0, 0, 0, 0, 0, 0, M, 0}},                            // 21 F2
    {{0, M, 0, 0, 0, 0, M | PV, M | PV}},                  // 24: 0f c7
    {{0, 0, 0, 0, 0, 0, M, 0}},                            // 24 66
    {{0, 0, 0, 0, 0, 0, M, M}},                            // 24 F3
    {{0, PV, PV, 0, 0, PV, PV, 0}},                        // 25: 0f 38 c6
    {{0, M | V | EV, M | V | EV, 0, 0, M | V | EV, M | V | EV, 0}},  // 25 66
    {{0, PV, PV, 0, 0, PV, PV, 0}},                        // 26: 0f 38 c7
    {{0, M | V | EV, M | V | EV, 0, 0, M | V | EV, M | V | EV, 0}},  // 26 66
    {{0, M | V | VX, M | V | VX, M | V | VX, 0, 0, 0, 0}},  // 27: 0f 38 f3
    {{0, M | V, M | V, M | V, M | V, M | V, M | V, M | V}},  // 28: XOP 9 01
    {{0, M | V, 0, 0, 0, 0, M | V, 0}},                    // 29: XOP 9 02
    {{M | V, M | V, 0, 0, 0, 0, 0, 0}},                    // 30: XOP 9 12
    {{I4 | M | V, I4 | M | V, 0, 0, 0, 0, 0, 0}},          // 31: XOP 10 12
};

// Where each table above is bound: group id and last-prefix id.
constinit const group_slot insn_group_slots[INSN_GROUP_TABLES] = {
    {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0},
    {11, 2}, {13, 0}, {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1},
    {18, 0}, {18, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2},
    {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0},
};

}  // namespace boot
