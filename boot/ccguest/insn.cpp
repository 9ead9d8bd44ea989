// The decoding stages. Each stage runs the ones before it, returns at once when
// its own field is already decoded, and checks every read against the end of
// the buffer.
#include "ccguest/insn.h"

#include "ccguest/insn_attr.h"
#include "decompressor/lib.h"

namespace boot {

namespace {

// Instructions that hypervisors and test harnesses plant to force emulation:
// UD2 followed by a three-letter tag.
constexpr u8 forced_prefixes[2][INSN_FORCED_PREFIX_SIZE] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e},  // ud2; "xen"
    {0x0f, 0x0b, 0x6a, 0x77, 0x78},  // ud2; "jwx"
};

bool available(const insn_state *s, int n) { return s->end - s->next >= n; }

u8 peek(const insn_state *s, int at) { return s->next[at]; }

u8 take_u8(insn_state *s) { return *s->next++; }

s32 take_s8(insn_state *s) { return static_cast<s8>(take_u8(s)); }

u16 take_u16(insn_state *s) {
  u16 v = static_cast<u16>(s->next[0] | (s->next[1] << 8));
  s->next += 2;
  return v;
}

s32 take_s16(insn_state *s) { return static_cast<s16>(take_u16(s)); }

s32 take_s32(insn_state *s) {
  u32 v = static_cast<u32>(s->next[0]) | static_cast<u32>(s->next[1]) << 8 |
          static_cast<u32>(s->next[2]) << 16 | static_cast<u32>(s->next[3]) << 24;
  s->next += 4;
  return static_cast<s32>(v);
}

bool forced_prefix_at(const insn_state *s, const u8 *pattern) {
  for (int i = 0; i < INSN_FORCED_PREFIX_SIZE; ++i)
    if (!available(s, i + 1) || peek(s, i) != pattern[i]) return false;
  return true;
}

u32 prefix_id_of(u8 byte) { return inat_prefix_id(insn_attr_primary(byte)); }

bool has_vector_prefix(const insn_state *s) { return s->vector_prefix.value != 0; }

u32 vector_kind(const insn_state *s) { return prefix_id_of(s->vector_prefix.bytes[0]); }

// The pp field of a vector prefix, or the id of the last 66/F3/F2 prefix.
int last_prefix_id(const insn_state *s) {
  if (has_vector_prefix(s)) {
    if (vector_kind(s) == INAT_PFX_VEX2) return s->vector_prefix.bytes[1] & 3;
    return s->vector_prefix.bytes[2] & 3;
  }
  u8 last = s->prefixes.bytes[3];
  return last ? insn_attr_last_prefix_id(last) : 0;
}

// Legacy prefixes: up to four distinct ones are kept; the last one met always
// sits in byte 3, where the variant lookups look for it.
int scan_legacy_prefixes(insn_state *s) {
  decoded_field &p = s->prefixes;
  if (!available(s, 1)) return INSN_ENODATA;
  u8 b = peek(s, 0);
  u8 last = 0;
  int stored = 0;
  while (inat_is_legacy_prefix(insn_attr_primary(b))) {
    bool seen = false;
    for (int i = 0; i < stored; ++i)
      if (p.bytes[i] == b) seen = true;
    if (!seen) {
      if (stored == 4) break;
      p.bytes[stored++] = b;
      u32 id = prefix_id_of(b);
      if (id == INAT_PFX_ADDRSZ) s->address_size ^= s->long_mode ? 12 : 6;
      else if (id == INAT_PFX_OPNDSZ) s->operand_size ^= 6;
    }
    p.nbytes++;
    s->next++;
    last = b;
    if (!available(s, 1)) return INSN_ENODATA;
    b = peek(s, 0);
  }
  if (last && last != p.bytes[3]) {
    if (p.bytes[3])
      for (int i = 0; i < 3; ++i)
        if (p.bytes[i] == last) p.bytes[i] = p.bytes[3];
    p.bytes[3] = last;
  }
  return INSN_OK;
}

// VEX, EVEX and XOP. Outside long mode c4, c5 and 62 are LES, LDS and BOUND
// unless the next byte's top bits are 11; 8f is POP when the next byte's reg
// field is 0.
int scan_vector_prefix(insn_state *s) {
  decoded_field &v = s->vector_prefix;
  if (!available(s, 1)) return INSN_ENODATA;
  u8 b = peek(s, 0);
  u32 id = prefix_id_of(b);
  if (id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3 || id == INAT_PFX_EVEX) {
    if (!available(s, 2)) return INSN_ENODATA;
    u8 b2 = peek(s, 1);
    if (!s->long_mode && (b2 & 0xc0) != 0xc0) return INSN_OK;
    v.bytes[0] = b;
    v.bytes[1] = b2;
    if (id == INAT_PFX_EVEX) {
      if (!available(s, 4)) return INSN_ENODATA;
      v.bytes[2] = peek(s, 2);
      v.bytes[3] = peek(s, 3);
      v.nbytes = 4;
      s->next += 4;
      if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
    } else if (id == INAT_PFX_VEX3) {
      if (!available(s, 3)) return INSN_ENODATA;
      v.bytes[2] = peek(s, 2);
      v.nbytes = 3;
      s->next += 3;
      if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
    } else {
      v.bytes[2] = b2 & 0x7f;
      v.nbytes = 2;
      s->next += 2;
    }
  } else if (id == INAT_PFX_XOP) {
    if (!available(s, 2)) return INSN_ENODATA;
    u8 b2 = peek(s, 1);
    if ((b2 & 0x38) == 0) return INSN_OK;
    if (!s->long_mode && (b2 & 0xc0) != 0xc0) return INSN_OK;
    v.bytes[0] = b;
    v.bytes[1] = b2;
    if (!available(s, 3)) return INSN_ENODATA;
    v.bytes[2] = peek(s, 2);
    v.nbytes = 3;
    s->next += 3;
    if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
  }
  return INSN_OK;
}

int invalid(insn_state *s) {
  s->attributes = 0;
  return INSN_EINVAL;
}

}  // namespace

void insn_begin(insn_state *state, const void *buffer, int length, int long_mode) {
  memset(state, 0, sizeof(*state));
  if (length < 0) length = 0;
  if (length > INSN_MAX_LENGTH) length = INSN_MAX_LENGTH;
  state->start = state->next = static_cast<const u8 *>(buffer);
  state->end = state->start + length;
  state->long_mode = static_cast<u8>(long_mode);
  state->operand_size = 4;
  state->address_size = state->long_mode ? 8 : 4;
}

int insn_scan_prefixes(insn_state *s) {
  if (s->prefixes.got) return INSN_OK;
  for (const u8 *pattern : forced_prefixes) {
    if (forced_prefix_at(s, pattern)) {
      s->forced_prefix_size = INSN_FORCED_PREFIX_SIZE;
      s->next += INSN_FORCED_PREFIX_SIZE;
      break;
    }
  }
  int r = scan_legacy_prefixes(s);
  if (r) return r;

  bool rex_found = false;
  if (s->long_mode) {
    if (!available(s, 1)) return INSN_ENODATA;
    u8 b = peek(s, 0);
    u32 id = prefix_id_of(b);
    if (id == INAT_PFX_REX) {
      s->rex_prefix.value = b;
      s->rex_prefix.nbytes = 1;
      s->next++;
      if (b & 0x08) s->operand_size = 8;
      s->rex_prefix.got = 1;
      if (!available(s, 1)) return INSN_ENODATA;
      rex_found = true;
    } else if (id == INAT_PFX_REX2) {
      if (!available(s, 2)) return INSN_ENODATA;
      s->rex_prefix.bytes[0] = b;
      s->rex_prefix.bytes[1] = peek(s, 1);
      s->rex_prefix.nbytes = 2;
      s->next += 2;
      if (s->rex_prefix.bytes[1] & 0x08) s->operand_size = 8;
      rex_found = true;
    }
  }
  if (!rex_found) {
    s->rex_prefix.got = 1;
    r = scan_vector_prefix(s);
    if (r) return r;
  }
  s->vector_prefix.got = 1;
  s->prefixes.got = 1;
  return INSN_OK;
}

int insn_scan_opcode(insn_state *s) {
  if (s->opcode.got) return INSN_OK;
  int r = insn_scan_prefixes(s);
  if (r) return r;
  if (!available(s, 1)) return INSN_ENODATA;
  u8 op = take_u8(s);
  s->opcode.bytes[0] = op;
  s->opcode.nbytes = 1;
  int lp = last_prefix_id(s);

  if (has_vector_prefix(s)) {
    const decoded_field &v = s->vector_prefix;
    u32 kind = vector_kind(s);
    if (kind == INAT_PFX_XOP) {
      u8 map = v.bytes[1] & 0x1f;
      if (v.nbytes != 3 || map < 8) return invalid(s);
      s->attributes = insn_attr_xop(op, map);
      if (!(s->attributes & INAT_VEXOK)) return invalid(s);
    } else {
      u8 m = kind == INAT_PFX_VEX2 ? 1 : kind == INAT_PFX_VEX3 ? v.bytes[1] & 0x1f : v.bytes[1] & 0x07;
      s->attributes = insn_attr_vex(op, m, static_cast<u8>(lp));
      bool w = kind != INAT_PFX_VEX2 && (v.bytes[2] & 0x80);
      if ((s->attributes & INAT_SCALABLE16) && !w && lp == INAT_PFX_OPNDSZ) s->operand_size = 2;
      if ((s->attributes & INAT_EVEXONLY) && v.nbytes != 4) return invalid(s);
      if (!(s->attributes & INAT_VEXOK) && !inat_group_id(s->attributes)) return invalid(s);
    }
  } else if (s->rex_prefix.nbytes == 2) {
    // REX2's M0 bit selects the 0f map for the single opcode byte.
    if (s->rex_prefix.bytes[1] & 0x80) s->attributes = insn_attr_escape(op, lp, inat_escape(1));
    else s->attributes = insn_attr_primary(op);
  } else {
    s->attributes = insn_attr_primary(op);
    if (s->long_mode && (s->attributes & INAT_INV64)) {
      s->attributes = INAT_INV64;
      s->opcode.got = 1;
      return INSN_OK;
    }
    while (inat_escape_id(s->attributes)) {
      if (!available(s, 1)) return INSN_ENODATA;
      op = take_u8(s);
      s->opcode.bytes[s->opcode.nbytes++] = op;
      s->attributes = insn_attr_escape(op, lp, s->attributes);
    }
    if (s->attributes & (INAT_VEXONLY | INAT_EVEXONLY)) return invalid(s);
  }
  s->opcode.got = 1;
  return INSN_OK;
}

int insn_scan_modrm(insn_state *s) {
  if (s->modrm.got) return INSN_OK;
  int r = insn_scan_opcode(s);
  if (r) return r;
  if (s->attributes & INAT_MODRM) {
    if (!available(s, 1)) return INSN_ENODATA;
    u8 modrm = take_u8(s);
    s->modrm.value = modrm;
    s->modrm.nbytes = 1;
    if (inat_group_id(s->attributes)) {
      s->attributes = insn_attr_group(modrm, last_prefix_id(s), s->attributes);
      if (has_vector_prefix(s) && !(s->attributes & INAT_VEXOK)) return invalid(s);
    }
  }
  if (s->long_mode && (s->attributes & INAT_FORCE64)) s->operand_size = 8;
  s->modrm.got = 1;
  return INSN_OK;
}

int insn_scan_sib(insn_state *s) {
  if (s->sib.got) return INSN_OK;
  int r = insn_scan_modrm(s);
  if (r) return r;
  if (s->modrm.nbytes && s->address_size != 2) {
    u8 modrm = s->modrm.bytes[0];
    if ((modrm & 0xc0) != 0xc0 && (modrm & 7) == 4) {
      if (!available(s, 1)) return INSN_ENODATA;
      s->sib.value = take_u8(s);
      s->sib.nbytes = 1;
    }
  }
  s->sib.got = 1;
  return INSN_OK;
}

int insn_scan_displacement(insn_state *s) {
  if (s->displacement.got) return INSN_OK;
  int r = insn_scan_sib(s);
  if (r) return r;
  if (s->modrm.nbytes) {
    u8 modrm = s->modrm.bytes[0];
    u8 mod = modrm >> 6, rm = modrm & 7;
    u8 base = s->sib.nbytes ? (s->sib.bytes[0] & 7) : 0;
    int size = 0;
    if (mod == 1) size = 1;
    else if (mod == 3) size = 0;
    else if (s->address_size == 2) size = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
    else size = ((mod == 0 && rm == 5) || mod == 2 || base == 5) ? 4 : 0;
    if (size) {
      if (!available(s, size)) return INSN_ENODATA;
      s->displacement.value = size == 1 ? take_s8(s) : size == 2 ? take_s16(s) : take_s32(s);
      s->displacement.nbytes = static_cast<u8>(size);
    }
  }
  s->displacement.got = 1;
  return INSN_OK;
}

namespace {

int take_immediate(insn_state *s, decoded_field &f, int size) {
  if (!available(s, size)) return INSN_ENODATA;
  f.value = size == 1 ? take_s8(s) : size == 2 ? take_s16(s) : take_s32(s);
  f.nbytes = static_cast<u8>(size);
  return INSN_OK;
}

// A value of 8 bytes: low half in immediate1, high half in immediate2.
int take_split64(insn_state *s) {
  if (!available(s, 8)) return INSN_ENODATA;
  take_immediate(s, s->immediate1, 4);
  take_immediate(s, s->immediate2, 4);
  s->immediate2.got = 1;
  return INSN_OK;
}

int scan_immediate_body(insn_state *s) {
  u32 a = s->attributes;
  if (a & INAT_MOFFSET) {
    int r;
    switch (s->address_size) {
      case 2: r = take_immediate(s, s->immediate1, 2); break;
      case 4: r = take_immediate(s, s->immediate1, 4); break;
      case 8: r = take_split64(s); break;
      default: return INSN_ENODATA;
    }
    if (r) return r;
    s->immediate2.got = 1;
    return INSN_OK;
  }
  int r = INSN_OK;
  switch (inat_imm_kind(a)) {
    case 0: break;
    case INAT_IMM_BYTE: r = take_immediate(s, s->immediate1, 1); break;
    case INAT_IMM_WORD: r = take_immediate(s, s->immediate1, 2); break;
    case INAT_IMM_DWORD: r = take_immediate(s, s->immediate1, 4); break;
    case INAT_IMM_QWORD: r = take_split64(s); break;
    case INAT_IMM_PTR:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4) r = take_immediate(s, s->immediate1, 4);
      else return INSN_ENODATA;
      if (r) return r;
      if (!available(s, 2)) return INSN_ENODATA;
      s->immediate2.value = take_u16(s);
      s->immediate2.nbytes = 2;
      s->immediate2.got = 1;
      break;
    case INAT_IMM_VWORD32:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4 || s->operand_size == 8) r = take_immediate(s, s->immediate1, 4);
      else return INSN_ENODATA;
      break;
    case INAT_IMM_VWORD:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4) r = take_immediate(s, s->immediate1, 4);
      else if (s->operand_size == 8) r = take_split64(s);
      else return INSN_ENODATA;
      if (r) return r;
      s->immediate2.got = 1;
      break;
  }
  if (r) return r;
  if (a & INAT_SCNDIMM) {
    r = take_immediate(s, s->immediate2, 1);
    if (r) return r;
  }
  return INSN_OK;
}

}  // namespace

int insn_scan_immediate(insn_state *s) {
  if (s->immediate1.got) return INSN_OK;
  int r = insn_scan_displacement(s);
  if (r) return r;
  r = scan_immediate_body(s);
  if (r) return r;
  s->immediate1.got = 1;
  return INSN_OK;
}

int insn_measure_length(insn_state *s) {
  if (s->length) return INSN_OK;
  int r = insn_scan_immediate(s);
  if (r) return r;
  s->length = static_cast<u8>(s->next - s->start);
  return INSN_OK;
}

int insn_is_rip_relative(insn_state *s) {
  if (!s->long_mode || insn_scan_modrm(s) != INSN_OK || !s->modrm.nbytes) return 0;
  return (s->modrm.bytes[0] & 0xc7) == 0x05;
}

int insn_decode_buffer(insn_state *s, const void *buffer, int length, int mode) {
  insn_begin(s, buffer, length, mode == 1 || mode == 2);
  int r = insn_measure_length(s);
  if (r) return r;
  if (!s->opcode.got || !s->modrm.got || !s->sib.got || !s->displacement.got || !s->immediate1.got)
    return INSN_EINVAL;
  return INSN_OK;
}

int insn_rep_prefix_present(insn_state *s) {
  insn_scan_prefixes(s);
  for (int i = 0; i < 4; ++i) {
    u8 b = s->prefixes.bytes[i];
    if (!b) break;
    if (b == 0xf2 || b == 0xf3) return 1;
  }
  return 0;
}

}  // namespace boot
