// Decoder for one x86 instruction held in a byte buffer: prefixes, opcode,
// ModRM, SIB, displacement and immediates, with operand and address size.
// It reads nothing beyond the buffer it is handed and never faults.
#pragma once
#include "boot/types.h"

namespace boot {

constexpr int INSN_MAX_LENGTH = 15;
constexpr int INSN_FORCED_PREFIX_SIZE = 5;
constexpr int INSN_OK = 0;
constexpr int INSN_ENODATA = -61;  // the buffer ends before the instruction does
constexpr int INSN_EINVAL = -22;   // not a valid instruction

struct decoded_field {
  union {
    s32 value;
    u8 bytes[4];
  };
  u8 decoded;
  u8 count;  // bytes read for it
};

struct insn_state {
  decoded_field prefixes;
  decoded_field rex_prefix;
  decoded_field vector_prefix;
  decoded_field opcode;
  decoded_field modrm;
  decoded_field sib;
  decoded_field displacement;
  decoded_field immediate1;
  decoded_field immediate2;
  int forced_prefix_size;
  u32 attributes;
  u8 operand_size;
  u8 address_size;
  u8 length;
  u8 long_mode;
  const u8 *start;
  const u8 *end;
  const u8 *next;
};

void insn_begin(insn_state *state, const void *buffer, int length, int long_mode);
int insn_scan_prefixes(insn_state *state);
int insn_scan_opcode(insn_state *state);
int insn_scan_modrm(insn_state *state);
int insn_scan_sib(insn_state *state);
int insn_scan_displacement(insn_state *state);
int insn_scan_immediate(insn_state *state);
int insn_measure_length(insn_state *state);
int insn_is_rip_relative(insn_state *state);
int insn_decode_buffer(insn_state *state, const void *buffer, int length, int mode);
int insn_rep_prefix_present(insn_state *state);

}  // namespace boot
