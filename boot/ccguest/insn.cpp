// The decoding stages. Each stage runs the ones before it, returns at once when
// its own field is already decoded, and checks every read against the end of
// the buffer.
#include "ccguest/insn.h"

#include "ccguest/insn_attr.h"
#include "lib/lib.h"

namespace boot {

namespace {

// Instructions that hypervisors and test harnesses plant to force emulation:
// UD2 followed by a three-letter tag.
constexpr u8 forced_prefixes[2][INSN_FORCED_PREFIX_SIZE] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e},  // ud2; "xen"
    {0x0f, 0x0b, 0x6a, 0x77, 0x78},  // ud2; "jwx"
};

// Bytes left are counted as end minus next. The peek and take helpers below check nothing
// themselves, so each use needs an available() call for at least as many bytes first.
bool available(const insn_state *s, int n) { return s->end - s->next >= n; }

u8 peek(const insn_state *s, int at) { return s->next[at]; }

u8 take_u8(insn_state *s) { return *s->next++; }

s32 take_s8(insn_state *s) { return static_cast<s8>(take_u8(s)); }

// Assembled byte by byte in little-endian order, so next needs no alignment. The bytes 34 12 give
// 0x1234.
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

// Checks availability one byte at a time, so a buffer shorter than the pattern is simply no match
// and not an error.
bool forced_prefix_at(const insn_state *s, const u8 *pattern) {
  for (int i = 0; i < INSN_FORCED_PREFIX_SIZE; ++i)
    if (!available(s, i + 1) || peek(s, i) != pattern[i]) return false;
  return true;
}

u32 prefix_id_of(u8 byte) { return attr::prefix_id(insn_attr_primary(byte)); }

// A zero value can stand for "none" because insn_begin clears the field and the first byte stored
// is 62, 8f, c4 or c5.
bool has_vector_prefix(const insn_state *s) { return s->vector_prefix.value != 0; }

u32 vector_kind(const insn_state *s) { return prefix_id_of(s->vector_prefix.bytes[0]); }

// The pp field of a vector prefix, or the id of the last 66/F3/F2 prefix.
int last_prefix_id(const insn_state *s) {
  // The two-bit pp field uses the same numbering as the prefix ids: 0 none, 1 for 66, 2 for F3, 3
  // for F2. In c5 f9 the low bits of f9 are 01, so the opcode is looked up as its 66 form.
  if (has_vector_prefix(s)) {
    if (vector_kind(s) == prefix_kind::vex2) return s->vector_prefix.bytes[1] & 3;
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
  while (attr::is_legacy_prefix(insn_attr_primary(b))) {
    bool seen = false;
    for (int i = 0; i < stored; ++i)
      if (p.bytes[i] == b) seen = true;
    if (!seen) {
      if (stored == 4) break;
      p.bytes[stored++] = b;
      u32 id = prefix_id_of(b);
      // The XOR switches between the two sizes of the mode: 8 ^ 12 = 4 in long mode, 4 ^ 6 = 2
      // otherwise. It sits inside the "not seen" branch so that a repeated 66 or 67 does not
      // switch the size back.
      if (id == prefix_kind::address_size) s->address_size ^= s->long_mode ? 12 : 6;
      else if (id == prefix_kind::operand_size) s->operand_size ^= 6;
    }
    // Repeats are counted too, so count is the number of bytes consumed and can exceed the four
    // bytes stored.
    p.count++;
    s->next++;
    last = b;
    if (!available(s, 1)) return INSN_ENODATA;
    b = peek(s, 0);
  }
  // With fewer than four distinct prefixes byte 3 is still empty and just receives a copy of the
  // last one. With four, a repeat of an earlier one trades places with byte 3: after 2e 66 f0 f3
  // 66 the bytes become 2e f3 f0 66, and none is lost.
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
  if (id == prefix_kind::vex2 || id == prefix_kind::vex3 || id == prefix_kind::evex) {
    if (!available(s, 2)) return INSN_ENODATA;
    u8 b2 = peek(s, 1);
    // LES, LDS and BOUND need a memory operand, so their ModRM never has mod 3. Top bits of 11
    // therefore leave only the vector prefix. Returning without moving next leaves the byte to be
    // read as the opcode.
    if (!s->long_mode && (b2 & 0xc0) != 0xc0) return INSN_OK;
    v.bytes[0] = b;
    v.bytes[1] = b2;
    if (id == prefix_kind::evex) {
      if (!available(s, 4)) return INSN_ENODATA;
      v.bytes[2] = peek(s, 2);
      v.bytes[3] = peek(s, 3);
      v.count = 4;
      s->next += 4;
      // Bit 7 of byte 2 is the W bit in the EVEX, three-byte VEX and XOP layouts alike. It selects
      // 8-byte operands in long mode only.
      if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
    } else if (id == prefix_kind::vex3) {
      if (!available(s, 3)) return INSN_ENODATA;
      v.bytes[2] = peek(s, 2);
      v.count = 3;
      s->next += 3;
      if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
    } else {
      // Byte 2 is made to look like the third byte of a three-byte VEX: vvvv, L and pp already sit
      // in the same bits, and clearing bit 7 reads as W = 0. count stays 2 because only two bytes
      // were consumed.
      v.bytes[2] = b2 & 0x7f;
      v.count = 2;
      s->next += 2;
    }
  } else if (id == prefix_kind::xop) {
    if (!available(s, 2)) return INSN_ENODATA;
    u8 b2 = peek(s, 1);
    // XOP maps start at 8, so bit 3 or 4 of this byte is set in a real XOP prefix. Those bits
    // belong to the ModRM reg field, which is why reg 0 can only be POP.
    if ((b2 & 0x38) == 0) return INSN_OK;
    if (!s->long_mode && (b2 & 0xc0) != 0xc0) return INSN_OK;
    v.bytes[0] = b;
    v.bytes[1] = b2;
    if (!available(s, 3)) return INSN_ENODATA;
    v.bytes[2] = peek(s, 2);
    v.count = 3;
    s->next += 3;
    if (s->long_mode && (v.bytes[2] & 0x80)) s->operand_size = 8;
  }
  return INSN_OK;
}

// Clears the attributes so that nothing found for a rejected opcode is left for a caller to act
// on.
int invalid(insn_state *s) {
  s->attributes = 0;
  return INSN_EINVAL;
}

}  // namespace

// Stores pointers into the buffer, so the buffer must outlive the state. A negative length becomes
// 0 and makes the first scan return INSN_ENODATA; anything above 15 is cut to the architectural
// limit. After a failed stage the state must be set up here again, because next may already have
// moved.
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
  if (s->prefixes.decoded) return INSN_OK;
  // The tag is skipped before the real prefixes are read. start does not move, so the five bytes
  // count towards both the final length and the 15-byte limit.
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
  // The bytes 40 to 4f and d5 are REX and REX2 in long mode only. Elsewhere they are INC, DEC and
  // AAD, so they stay unread here and become the opcode.
  if (s->long_mode) {
    if (!available(s, 1)) return INSN_ENODATA;
    u8 b = peek(s, 0);
    u32 id = prefix_id_of(b);
    if (id == prefix_kind::rex) {
      s->rex_prefix.value = b;
      s->rex_prefix.count = 1;
      s->next++;
      // W wins over a 66 prefix whatever that did before: 66 48 takes the size from 4 to 2 and
      // then to 8. This needs the legacy prefixes to be scanned first.
      if (b & 0x08) s->operand_size = 8;
      s->rex_prefix.decoded = 1;
      if (!available(s, 1)) return INSN_ENODATA;
      rex_found = true;
    } else if (id == prefix_kind::rex2) {
      if (!available(s, 2)) return INSN_ENODATA;
      s->rex_prefix.bytes[0] = b;
      s->rex_prefix.bytes[1] = peek(s, 1);
      s->rex_prefix.count = 2;
      s->next += 2;
      if (s->rex_prefix.bytes[1] & 0x08) s->operand_size = 8;
      rex_found = true;
    }
  }
  if (!rex_found) {
    s->rex_prefix.decoded = 1;
    r = scan_vector_prefix(s);
    if (r) return r;
  }
  s->vector_prefix.decoded = 1;
  s->prefixes.decoded = 1;
  return INSN_OK;
}

int insn_scan_opcode(insn_state *s) {
  if (s->opcode.decoded) return INSN_OK;
  int r = insn_scan_prefixes(s);
  if (r) return r;
  if (!available(s, 1)) return INSN_ENODATA;
  u8 op = take_u8(s);
  s->opcode.bytes[0] = op;
  s->opcode.count = 1;
  int lp = last_prefix_id(s);

  if (has_vector_prefix(s)) {
    const decoded_field &v = s->vector_prefix;
    u32 kind = vector_kind(s);
    if (kind == prefix_kind::xop) {
      u8 map = v.bytes[1] & 0x1f;
      if (v.count != 3 || map < 8) return invalid(s);
      s->attributes = insn_attr_xop(op, map);
      if (!(s->attributes & attr::vector_ok)) return invalid(s);
    } else {
      // Two-byte VEX has no map field and implies map 1, the 0f map. Three-byte VEX holds the map
      // in five bits, EVEX in three.
      u8 m = kind == prefix_kind::vex2 ? 1 : kind == prefix_kind::vex3 ? v.bytes[1] & 0x1f : v.bytes[1] & 0x07;
      s->attributes = insn_attr_vex(op, m, static_cast<u8>(lp));
      bool w = kind != prefix_kind::vex2 && (v.bytes[2] & 0x80);
      if ((s->attributes & attr::scalable_16) && !w && lp == prefix_kind::operand_size) s->operand_size = 2;
      // A count of 4 occurs for EVEX alone, so it serves as the test for that prefix.
      if ((s->attributes & attr::evex_only) && v.count != 4) return invalid(s);
      // A group opcode may lack vector_ok here because its final attributes depend on the ModRM
      // reg field. insn_scan_modrm repeats the test once the group is resolved.
      if (!(s->attributes & attr::vector_ok) && !attr::group_id(s->attributes)) return invalid(s);
    }
  } else if (s->rex_prefix.count == 2) {
    // REX2's M0 bit selects the 0f map for the single opcode byte.
    if (s->rex_prefix.bytes[1] & 0x80) s->attributes = insn_attr_escape(op, lp, attr::escape(1));
    else s->attributes = insn_attr_primary(op);
  } else {
    s->attributes = insn_attr_primary(op);
    // This is reported as success, so a caller that cares must test invalid_64 itself. Dropping
    // the other attributes keeps later stages from reading a ModRM or immediates: 9a measures one
    // byte in long mode, against seven as a 32-bit far call.
    if (s->long_mode && (s->attributes & attr::invalid_64)) {
      s->attributes = attr::invalid_64;
      s->opcode.decoded = 1;
      return INSN_OK;
    }
    // Each escape byte names the map for the next one. For 0f 38 f0, 38 is looked up in the 0f
    // map, and its entry leads to the 0f38 map for f0.
    while (attr::escape_id(s->attributes)) {
      if (!available(s, 1)) return INSN_ENODATA;
      op = take_u8(s);
      s->opcode.bytes[s->opcode.count++] = op;
      s->attributes = insn_attr_escape(op, lp, s->attributes);
    }
    // The legacy and vector encodings share maps 1 to 3, so an entry that exists only under VEX or
    // EVEX can be reached without such a prefix and has to be refused.
    if (s->attributes & (attr::vex_only | attr::evex_only)) return invalid(s);
  }
  s->opcode.decoded = 1;
  return INSN_OK;
}

int insn_scan_modrm(insn_state *s) {
  if (s->modrm.decoded) return INSN_OK;
  int r = insn_scan_opcode(s);
  if (r) return r;
  if (s->attributes & attr::has_modrm) {
    if (!available(s, 1)) return INSN_ENODATA;
    u8 modrm = take_u8(s);
    s->modrm.value = modrm;
    s->modrm.count = 1;
    if (attr::group_id(s->attributes)) {
      s->attributes = insn_attr_group(modrm, last_prefix_id(s), s->attributes);
      if (has_vector_prefix(s) && !(s->attributes & attr::vector_ok)) return invalid(s);
    }
  }
  // Comes after the group lookup because the group's entry can add the flag to those of the
  // opcode.
  if (s->long_mode && (s->attributes & attr::force_64)) s->operand_size = 8;
  // Set even when there is no ModRM byte; later stages tell the two cases apart by count.
  s->modrm.decoded = 1;
  return INSN_OK;
}

int insn_scan_sib(insn_state *s) {
  if (s->sib.decoded) return INSN_OK;
  int r = insn_scan_modrm(s);
  if (r) return r;
  // 16-bit addressing has no SIB byte. Otherwise rm 4 with a memory mod announces one.
  if (s->modrm.count && s->address_size != 2) {
    u8 modrm = s->modrm.bytes[0];
    if ((modrm & 0xc0) != 0xc0 && (modrm & 7) == 4) {
      if (!available(s, 1)) return INSN_ENODATA;
      s->sib.value = take_u8(s);
      s->sib.count = 1;
    }
  }
  s->sib.decoded = 1;
  return INSN_OK;
}

int insn_scan_displacement(insn_state *s) {
  if (s->displacement.decoded) return INSN_OK;
  int r = insn_scan_sib(s);
  if (r) return r;
  if (s->modrm.count) {
    u8 modrm = s->modrm.bytes[0];
    u8 mod = modrm >> 6, rm = modrm & 7;
    // Base 5 under mod 0 means "no base register, 32-bit displacement". In 8b 04 25, ModRM 04 has
    // mod 0 and rm 4, and SIB 25 has base 5, so four more bytes follow. Without a SIB, 0 keeps the
    // test below from matching.
    u8 base = s->sib.count ? (s->sib.bytes[0] & 7) : 0;
    int size = 0;
    if (mod == 1) size = 1;
    else if (mod == 3) size = 0;
    else if (s->address_size == 2) size = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
    else size = ((mod == 0 && rm == 5) || mod == 2 || base == 5) ? 4 : 0;
    if (size) {
      if (!available(s, size)) return INSN_ENODATA;
      s->displacement.value = size == 1 ? take_s8(s) : size == 2 ? take_s16(s) : take_s32(s);
      s->displacement.count = static_cast<u8>(size);
    }
  }
  s->displacement.decoded = 1;
  return INSN_OK;
}

namespace {

// size must be 1, 2 or 4, as any other value would read four bytes. The value is sign-extended to
// 32 bits, and marking the field decoded is left to the caller.
int take_immediate(insn_state *s, decoded_field &f, int size) {
  if (!available(s, size)) return INSN_ENODATA;
  f.value = size == 1 ? take_s8(s) : size == 2 ? take_s16(s) : take_s32(s);
  f.count = static_cast<u8>(size);
  return INSN_OK;
}

// A value of 8 bytes: low half in immediate1, high half in immediate2.
int take_split64(insn_state *s) {
  // Checking all eight bytes at once means neither half below can fail. To join them, immediate1
  // must be widened as unsigned, or a low half with its top bit set would spill into the high
  // half.
  if (!available(s, 8)) return INSN_ENODATA;
  take_immediate(s, s->immediate1, 4);
  take_immediate(s, s->immediate2, 4);
  s->immediate2.decoded = 1;
  return INSN_OK;
}

int scan_immediate_body(insn_state *s) {
  u32 a = s->attributes;
  // The absolute address in opcodes a0 to a3 follows the address size, not the operand size, so it
  // is handled apart from the immediate kinds.
  if (a & attr::memory_offset) {
    int r;
    switch (s->address_size) {
      case 2: r = take_immediate(s, s->immediate1, 2); break;
      case 4: r = take_immediate(s, s->immediate1, 4); break;
      case 8: r = take_split64(s); break;
      default: return INSN_ENODATA;
    }
    if (r) return r;
    s->immediate2.decoded = 1;
    return INSN_OK;
  }
  int r = INSN_OK;
  switch (attr::immediate_kind(a)) {
    case 0: break;
    case imm_kind::one_byte: r = take_immediate(s, s->immediate1, 1); break;
    case imm_kind::two_bytes: r = take_immediate(s, s->immediate1, 2); break;
    case imm_kind::four_bytes: r = take_immediate(s, s->immediate1, 4); break;
    case imm_kind::eight_bytes: r = take_split64(s); break;
    // The offset comes first, sized by the operand, then a 16-bit selector, which goes unsigned
    // into immediate2.
    case imm_kind::far_pointer:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4) r = take_immediate(s, s->immediate1, 4);
      else return INSN_ENODATA;
      if (r) return r;
      if (!available(s, 2)) return INSN_ENODATA;
      s->immediate2.value = take_u16(s);
      s->immediate2.count = 2;
      s->immediate2.decoded = 1;
      break;
    // With 8-byte operands the encoding still holds four bytes. Only the operand_size kind below,
    // as in MOV of an immediate to a register, reads all eight.
    case imm_kind::operand_max_4:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4 || s->operand_size == 8) r = take_immediate(s, s->immediate1, 4);
      else return INSN_ENODATA;
      break;
    case imm_kind::operand_size:
      if (s->operand_size == 2) r = take_immediate(s, s->immediate1, 2);
      else if (s->operand_size == 4) r = take_immediate(s, s->immediate1, 4);
      else if (s->operand_size == 8) r = take_split64(s);
      else return INSN_ENODATA;
      if (r) return r;
      s->immediate2.decoded = 1;
      break;
  }
  if (r) return r;
  // ENTER is the case in the one-byte map: c8 10 00 01 puts 0x10 in immediate1 and 1 in
  // immediate2.
  if (a & attr::second_immediate) {
    r = take_immediate(s, s->immediate2, 1);
    if (r) return r;
  }
  return INSN_OK;
}

}  // namespace

int insn_scan_immediate(insn_state *s) {
  if (s->immediate1.decoded) return INSN_OK;
  int r = insn_scan_displacement(s);
  if (r) return r;
  r = scan_immediate_body(s);
  if (r) return r;
  s->immediate1.decoded = 1;
  return INSN_OK;
}

// A length of 0 can mean "not measured yet" because a successful decode consumes at least the
// opcode byte.
int insn_measure_length(insn_state *s) {
  if (s->length) return INSN_OK;
  int r = insn_scan_immediate(s);
  if (r) return r;
  s->length = static_cast<u8>(s->next - s->start);
  return INSN_OK;
}

int insn_is_rip_relative(insn_state *s) {
  if (!s->long_mode || insn_scan_modrm(s) != INSN_OK || !s->modrm.count) return 0;
  // The mask drops the reg field and leaves mod 0 with rm 5. Outside long mode the same encoding
  // is an absolute address, hence the mode test above.
  return (s->modrm.bytes[0] & 0xc7) == 0x05;
}

int insn_decode_buffer(insn_state *s, const void *buffer, int length, int mode) {
  // Modes 1 and 2 both decode as long mode, any other value as 32-bit code.
  insn_begin(s, buffer, length, mode == 1 || mode == 2);
  int r = insn_measure_length(s);
  if (r) return r;
  if (!s->opcode.decoded || !s->modrm.decoded || !s->sib.decoded || !s->displacement.decoded || !s->immediate1.decoded)
    return INSN_EINVAL;
  return INSN_OK;
}

int insn_rep_prefix_present(insn_state *s) {
  insn_scan_prefixes(s);
  for (int i = 0; i < 4; ++i) {
    u8 b = s->prefixes.bytes[i];
    // The slots fill from the front, so an empty one ends the list. Byte 3 may still be set after
    // a gap, but then it repeats a prefix already seen in an earlier slot.
    if (!b) break;
    if (b == 0xf2 || b == 0xf3) return 1;
  }
  return 0;
}

}  // namespace boot
