// Character classes of ISO 8859-1, shared by every reader of command lines.
#include "lib/cmdline.h"

namespace boot {

namespace {
constexpr u8 C = CT_CNTRL, P = CT_PUNCT, D = CT_DIGIT, U = CT_UPPER, L = CT_LOWER;
constexpr u8 SP = CT_SPACE | CT_HARD_SPACE, CS = CT_CNTRL | CT_SPACE;
constexpr u8 UX = CT_UPPER | CT_HEX, LX = CT_LOWER | CT_HEX;
}  // namespace

const u8 char_class_table[256] = {
    C,  C,  C,  C,  C,  C,  C,  C,  C,  CS, CS, CS, CS, CS, C,  C,   // 0x00
    C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,   // 0x10
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0x20
    D,  D,  D,  D,  D,  D,  D,  D,  D,  D,  P,  P,  P,  P,  P,  P,   // 0x30
    P,  UX, UX, UX, UX, UX, UX, U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0x40
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  P,  P,  P,  P,  P,   // 0x50
    P,  LX, LX, LX, LX, LX, LX, L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0x60
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  P,  P,  P,  P,  C,   // 0x70
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x80
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x90
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xa0
    P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xb0
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0xc0
    U,  U,  U,  U,  U,  U,  U,  P,  U,  U,  U,  U,  U,  U,  U,  L,   // 0xd0
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xe0
    L,  L,  L,  L,  L,  L,  L,  P,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xf0
};

}  // namespace boot
