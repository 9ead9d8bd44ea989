// Differential sweep against Zydis, an independent decoder: every opcode
// byte of every map under every prefix variant, with register and memory
// ModRM forms, in 32- and 64-bit mode. Both decoders must agree on validity,
// length, prefix count, the positions and sizes of ModRM, SIB, displacement
// and immediates, and on operand and address size. Where this decoder
// deliberately answers otherwise, the difference is excused by a rule that
// names its class; no single instruction is excused by itself.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ccguest/insn.h"
#include "ccguest/insn_attr.h"

namespace boot {
namespace {

// Selects how build() spells the prefix and escape bytes, and which attribute lookup the
// difference rules use.
enum class map_kind { primary, legacy_0f, legacy_0f38, legacy_0f3a, vex2, vex3, evex, xop };

// One swept encoding without its opcode and ModRM. The same values serve to build the bytes, to
// look up the tables and to label a difference.
struct encoding {
  map_kind kind;
  // The legacy maps are numbered as well: primary 0, 0f 1, 0f 38 2, 0f 3a 3. The rules pass this
  // number on to attr::escape.
  int map;  // VEX/EVEX/XOP map number
  // The numbering equals that of the pp field in vector prefixes, so build() can OR it in
  // directly.
  int pp;   // 0 none, 1 66, 2 F3, 3 F2
  // Stands for a REX byte with W set, used with the primary and 0f maps only. Vector encodings
  // keep it false and are built with their own W bit clear.
  bool rex_w;
};

const char *kind_name(map_kind k) {
  switch (k) {
    case map_kind::primary: return "primary";
    case map_kind::legacy_0f: return "0f";
    case map_kind::legacy_0f38: return "0f38";
    case map_kind::legacy_0f3a: return "0f3a";
    case map_kind::vex2: return "vex2";
    case map_kind::vex3: return "vex3";
    case map_kind::evex: return "evex";
    case map_kind::xop: return "xop";
  }
  return "?";
}

// Indexed by pp. Entry 0 is a placeholder, since build() emits nothing for pp 0.
constexpr u8 kPrefixByte[4] = {0, 0x66, 0xf3, 0xf2};

// ModRM forms: two registers, [reg], [sib + disp32 with no base], [reg + disp8],
// [reg + disp32], [disp32] (RIP-relative in long mode).
constexpr u8 kModrmForms[] = {0xc0, 0xc1, 0x01, 0x04, 0x41, 0x81, 0x05};

// Pads the buffer to INSN_MAX_LENGTH, so that a rejection says something about the form and not
// about missing bytes.
std::vector<u8> build(const encoding &e, int long_mode, u8 opcode, u8 modrm) {
  std::vector<u8> b;
  bool vector = e.kind == map_kind::vex2 || e.kind == map_kind::vex3 || e.kind == map_kind::evex ||
                e.kind == map_kind::xop;
  // Vector prefixes carry pp inside themselves. For the other maps the byte has to come before
  // REX, which only takes effect directly in front of the opcode or its escape bytes.
  if (!vector && e.pp) b.push_back(kPrefixByte[e.pp]);
  // Outside long mode 48 is an opcode of its own, so it is left out there.
  if (e.rex_w && long_mode) b.push_back(0x48);
  switch (e.kind) {
    case map_kind::primary: break;
    case map_kind::legacy_0f: b.push_back(0x0f); break;
    case map_kind::legacy_0f38: b.insert(b.end(), {0x0f, 0x38}); break;
    case map_kind::legacy_0f3a: b.insert(b.end(), {0x0f, 0x3a}); break;
    // f8 sets the inverted R and vvvv bits, meaning no extra register, and leaves L at 0. The set
    // top bits also keep c5 from being read as LDS in 32-bit mode.
    case map_kind::vex2: b.insert(b.end(), {0xc5, static_cast<u8>(0xf8 | e.pp)}); break;
    case map_kind::vex3:
      // The inverted register bits are all set and W and L are 0. Map 2 with pp 1 gives c4 e2 79.
      b.insert(b.end(), {0xc4, static_cast<u8>(0xe0 | e.map), static_cast<u8>(0x78 | e.pp)});
      break;
    case map_kind::evex:
      // Inverted fields are set, W and the vector length are 0, and 08 selects no mask. Map 2 with
      // pp 1 gives 62 f2 7d 08.
      b.insert(b.end(), {0x62, static_cast<u8>(0xf0 | e.map), static_cast<u8>(0x7c | e.pp), 0x08});
      break;
    case map_kind::xop:
      // The map numbers used here start at 8, which tells XOP apart from POP with the same first
      // byte: map 8 gives e8.
      b.insert(b.end(), {0x8f, static_cast<u8>(0xe0 | e.map), static_cast<u8>(0x78 | e.pp)});
      break;
  }
  b.push_back(opcode);
  // Added for every opcode. One without ModRM takes this byte as the start of its immediate or
  // leaves it unread.
  b.push_back(modrm);
  // The mask drops the reg bits, so the test holds for all eight registers of this form.
  if ((modrm & 0xc7) == 0x04) b.push_back(0x25);  // SIB: no index, no base, disp32
  // Displacement and immediate fillers.
  for (u8 f = 0x11; b.size() < INSN_MAX_LENGTH; f = static_cast<u8>(f + 0x11)) b.push_back(f);
  return b;
}

// The layout of one decoded instruction, in the same terms for both decoders.
struct layout {
  int result = 0;  // 0 valid, else invalid or incomplete
  int length = 0, prefixes = 0;
  int modrm_at = -1, sib_at = -1;
  int disp_at = -1, disp_size = 0;
  int imm_at = -1, imm_size = 0;
  int operand_size = 0, address_size = 0;
  u32 attributes = 0;
  int vector_bytes = 0, rex_bytes = 0;
  u32 prefix_bytes = 0;  // the stored legacy prefixes
  u8 first_opcode = 0;
  u32 escape_np_entry = 0;  // no-prefix entry of a legacy escape-map opcode
};

// Turns the decoder's state into offsets. The fields used by the rules are copied before the early
// return, since a rejected instruction still has to be classified.
layout ours(const std::vector<u8> &bytes, int long_mode) {
  layout l;
  insn_state s;
  l.result = insn_decode_buffer(&s, bytes.data(), static_cast<int>(bytes.size()), long_mode);
  l.attributes = s.attributes;
  l.vector_bytes = s.vector_prefix.count;
  l.rex_bytes = s.rex_prefix.count;
  l.prefix_bytes = static_cast<u32>(s.prefixes.value);
  l.first_opcode = s.opcode.bytes[0];
  if (!s.vector_prefix.count && s.opcode.count >= 2) {
    // The map follows from the opcode bytes: two bytes mean 0f, three mean 0f 38 or 0f 3a by the
    // middle byte. The last byte is then looked up as if no prefix were present.
    u32 map = s.opcode.count == 2 ? 1 : s.opcode.bytes[1] == 0x38 ? 2 : 3;
    l.escape_np_entry = insn_attr_escape(s.opcode.bytes[s.opcode.count - 1], 0, attr::escape(map));
    // A group entry is incomplete until the ModRM byte picks its member.
    if (attr::group_id(l.escape_np_entry) && s.modrm.count)
      l.escape_np_entry = insn_attr_group(s.modrm.bytes[0], 0, l.escape_np_entry);
  }
  if (l.result) return l;
  l.length = s.length;
  // A one-byte REX is added because the oracle's count includes it. REX2 has count 2 and is left
  // out.
  l.prefixes = s.prefixes.count + (s.rex_prefix.count == 1 ? 1 : 0);
  // Offset of the first byte after the opcode. For 66 0f 38 f0 with a ModRM byte it is 1 prefix +
  // 3 opcode bytes = 4.
  int at = s.forced_prefix_size + s.prefixes.count + s.rex_prefix.count + s.vector_prefix.count +
           s.opcode.count;
  // The parts are visited in encoding order, each moving the offset on, so reordering these steps
  // would shift the later positions.
  if (s.modrm.count) l.modrm_at = at++;
  if (s.sib.count) l.sib_at = at++;
  // Both immediate fields count as one run of bytes: enter (c8) has 2 + 1 = 3, mov rax with a
  // 64-bit constant 4 + 4 = 8.
  int imm = s.immediate1.count + s.immediate2.count;
  if (s.attributes & attr::memory_offset) {  // a memory offset is a displacement without ModRM
    l.disp_at = at;
    l.disp_size = imm;
  } else {
    if (s.displacement.count) l.disp_at = at;
    l.disp_size = s.displacement.count;
    at += s.displacement.count;
    if (imm) l.imm_at = at;
    l.imm_size = imm;
  }
  l.operand_size = s.operand_size;
  l.address_size = s.address_size;
  return l;
}

// Holds one Zydis decoder per mode and translates its answers into the terms of layout.
struct oracle {
  ZydisDecoder dec32, dec64;
  oracle() {
    ZydisDecoderInit(&dec32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisDecoderInit(&dec64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  }
  // The full Zydis record goes to out because the rules need its instruction set, mnemonic and
  // width. It is meaningful only when the returned result is 0.
  layout decode(const std::vector<u8> &bytes, int long_mode, ZydisDecodedInstruction *out) const {
    layout l;
    ZydisDecodedInstruction &in = *out;
    ZyanStatus st = ZydisDecoderDecodeInstruction(long_mode ? &dec64 : &dec32, nullptr, bytes.data(),
                                                  bytes.size(), &in);
    if (!ZYAN_SUCCESS(st)) {
      // Any failure becomes the same code, as the sweep compares only zero against nonzero.
      l.result = -22;
      return l;
    }
    l.length = in.length;
    l.prefixes = in.raw.prefix_count;
    if (in.attributes & ZYDIS_ATTRIB_HAS_MODRM) l.modrm_at = in.raw.modrm.offset;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SIB) l.sib_at = in.raw.sib.offset;
    if (in.raw.disp.size) {
      l.disp_at = in.raw.disp.offset;
      // Zydis gives sizes in bits, so a 32-bit displacement becomes 4.
      l.disp_size = in.raw.disp.size / 8;
    }
    if (in.raw.imm[0].size) {
      l.imm_at = in.raw.imm[0].offset;
      // The second immediate follows the first, so one offset and the summed size describe both.
      l.imm_size = in.raw.imm[0].size / 8 + in.raw.imm[1].size / 8;
    }
    l.operand_size = in.operand_width / 8;
    l.address_size = in.address_width / 8;
    return l;
  }
};

std::string hex(const std::vector<u8> &b, int n) {
  std::string s;
  // Room for two digits, a space and the terminating zero.
  char buf[4];
  for (int i = 0; i < n && i < static_cast<int>(b.size()); ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", b[i]);
    s += buf;
  }
  return s;
}

// Each pp value contributes 17 encodings and XOP adds 3, 71 in all. Eight of them have REX.W and
// are skipped in 32-bit mode, leaving 63 there.
std::vector<encoding> all_encodings() {
  std::vector<encoding> v;
  for (int pp = 0; pp < 4; ++pp) {
    for (bool w : {false, true}) {
      v.push_back({map_kind::primary, 0, pp, w});
      v.push_back({map_kind::legacy_0f, 1, pp, w});
    }
    v.push_back({map_kind::legacy_0f38, 2, pp, false});
    v.push_back({map_kind::legacy_0f3a, 3, pp, false});
    v.push_back({map_kind::vex2, 1, pp, false});
    for (int m = 1; m <= 3; ++m) v.push_back({map_kind::vex3, m, pp, false});
    for (int m = 1; m <= 7; ++m) v.push_back({map_kind::evex, m, pp, false});
  }
  for (int m = 8; m <= 10; ++m) v.push_back({map_kind::xop, m, 0, false});
  return v;
}

// Instruction families published after the oracle's release: it rejects
// them, the tables carry them. Matched by encoding, map, prefix and opcode.
struct family {
  const char *name;
  map_kind kind;  // vex3 stands for both VEX forms; legacy_0f38 for all legacy maps
  int map;
  int pp;  // -1: any
  u8 first, last;
};
const family kNewerFamilies[] = {
    {"AVX-VNNI-INT8", map_kind::vex3, 2, 0, 0x50, 0x51},
    {"AVX-VNNI-INT8", map_kind::vex3, 2, 2, 0x50, 0x51},
    {"AVX-VNNI-INT8", map_kind::vex3, 2, 3, 0x50, 0x51},
    {"AVX-VNNI-INT16", map_kind::vex3, 2, -1, 0xd2, 0xd3},
    {"AVX-NE-CONVERT", map_kind::vex3, 2, -1, 0xb0, 0xb1},
    {"AVX-NE-CONVERT", map_kind::vex3, 2, 2, 0x72, 0x72},
    {"AVX-IFMA", map_kind::vex3, 2, 1, 0xb4, 0xb5},
    {"SHA512", map_kind::vex3, 2, 3, 0xcb, 0xcd},
    {"SM3/SM4", map_kind::vex3, 2, -1, 0xda, 0xda},
    {"SM3", map_kind::vex3, 3, 1, 0xde, 0xde},
    {"CMPccXADD", map_kind::vex3, 2, 1, 0xe0, 0xef},
    {"AMX-FP16", map_kind::vex3, 2, 3, 0x5c, 0x5c},
    {"AMX-COMPLEX", map_kind::vex3, 2, -1, 0x6c, 0x6c},
    {"AMX tile forms need register and SIB shapes the sweep's fixed fields do not give",
     map_kind::vex3, 2, -1, 0x49, 0x49},
    {"AMX tile forms need register and SIB shapes the sweep's fixed fields do not give",
     map_kind::vex3, 2, -1, 0x4b, 0x4b},
    {"AMX tile forms need register and SIB shapes the sweep's fixed fields do not give",
     map_kind::vex3, 2, -1, 0x5c, 0x5e},
    {"RAO-INT", map_kind::legacy_0f38, 2, -1, 0xfc, 0xfc},
    {"APX promoted instructions (EVEX map 4)", map_kind::evex, 4, -1, 0x00, 0xff},
    {"user MSR access (EVEX map 7)", map_kind::evex, 7, -1, 0x00, 0xff},
};

// The first matching row wins, so narrow rows must stand before wide ones. In map 2, opcode 5c
// with pp 3 finds its own row, while pp 1 falls through to the 5c-5e row.
const char *newer_family(const encoding &e, u8 op) {
  for (const family &f : kNewerFamilies) {
    // A vex3 row also covers vex2 and evex, provided the map number is the same.
    bool kind_ok = f.kind == e.kind ||
                   (f.kind == map_kind::vex3 && (e.kind == map_kind::vex2 || e.kind == map_kind::evex));
    if (kind_ok && f.map == e.map && (f.pp < 0 || f.pp == e.pp) && op >= f.first && op <= f.last)
      return f.name;
  }
  return nullptr;
}

bool oracle_accepts(const ZydisDecoder &d, const std::vector<u8> &bytes,
                    ZydisDecodedInstruction *out = nullptr) {
  ZydisDecodedInstruction in;
  return ZYAN_SUCCESS(
      ZydisDecoderDecodeInstruction(&d, nullptr, bytes.data(), bytes.size(), out ? out : &in));
}

bool is_vector(map_kind k) {
  return k == map_kind::vex2 || k == map_kind::vex3 || k == map_kind::evex || k == map_kind::xop;
}

// Whether the oracle takes this encoding's opcode with any of the sweep's
// ModRM forms, once the vector prefix's W, L and mask fields (which the
// attribute word has no room for) may be set otherwise. Cached per opcode.
class form_finder {
 public:
  explicit form_finder(const oracle &z) : z_(z) {}
  // One opcode can be asked about for up to 56 ModRM bytes, so the answer is kept, a negative one
  // included.
  bool any(int long_mode, const encoding &e, u8 op) {
    // The whole encoding is in the key together with the mode. Leaving out a field would hand one
    // encoding the answer of another.
    auto key = std::make_tuple(long_mode, static_cast<int>(e.kind), e.map, e.pp, e.rex_w, op);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    bool found = false;
    for (u8 form : kModrmForms)
      for (int reg = 0; reg < 8 && !found; ++reg) {
        std::vector<u8> b = build(e, long_mode, op, static_cast<u8>(form | reg << 3));
        found = accepts_with_fields(long_mode, e, b);
      }
    return cache_[key] = found;
  }

 private:
  bool accepts_with_fields(int long_mode, const encoding &e, const std::vector<u8> &bytes) {
    const ZydisDecoder &d = long_mode ? z_.dec64 : z_.dec32;
    // Legacy and XOP bytes are asked as they are; the variations below apply to VEX and EVEX.
    if (!is_vector(e.kind) || e.kind == map_kind::xop) return oracle_accepts(d, bytes);
    bool evex = e.kind == map_kind::evex;
    // W is the top bit of the third byte in both long forms. The two-byte VEX has no W, so -1
    // limits the loop to one pass.
    int w_byte = evex || e.kind == map_kind::vex3 ? 2 : -1;
    // Index of the byte with the length bits, which differs for each prefix form.
    int l_byte = evex ? 3 : e.kind == map_kind::vex2 ? 1 : 2;
    // Tries 2 x 3 x 2 = 12 combinations for EVEX, 4 for three-byte VEX and 2 for two-byte VEX,
    // stopping at the first one accepted.
    for (int w = 0; w < (w_byte < 0 ? 1 : 2); ++w)
      for (int l = 0; l < (evex ? 3 : 2); ++l)
        for (int mask = 0; mask < (evex ? 2 : 1); ++mask) {
          std::vector<u8> v = bytes;
          // build() leaves W at 0, so flipping the bit sets it.
          if (w) v[w_byte] ^= 0x80;
          // EVEX has a two-bit length field starting at bit 5, so lengths 1 and 2 give 20 and 40.
          // VEX has one bit, 04.
          if (l) v[l_byte] |= evex ? static_cast<u8>(0x20 * l) : 0x04;
          // Selects mask register k1, since some forms, such as gathers, are invalid without a
          // mask.
          if (mask) v[3] |= 0x01;
          if (oracle_accepts(d, v)) return true;
        }
    return false;
  }
  // Held by reference, so the oracle must outlive the finder.
  const oracle &z_;
  std::map<std::tuple<int, int, int, int, bool, u8>, bool> cache_;
};

// Gathers what a rule may look at for one difference. Most members refer to locals of the sweep
// loop, so a context must not be kept beyond its iteration.
struct sweep_context {
  const oracle &z;
  form_finder &forms;
  int long_mode;
  const encoding &e;
  u8 op;
  const std::vector<u8> &bytes;
  const layout &a, &b;
  const ZydisDecodedInstruction &zi;
};

// Searches the four stored slots. Empty slots are 0, so the question makes sense only for a
// nonzero byte.
bool has_prefix(const layout &a, u8 p) {
  for (int i = 0; i < 4; ++i)
    if (((a.prefix_bytes >> (8 * i)) & 0xff) == p) return true;
  return false;
}

// The oracle's operand width for the same bytes without one prefix byte.
int width_without(const sweep_context &c, u8 byte) {
  std::vector<u8> v = c.bytes;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == byte) {
      // Keeping a REX byte in place leaves the layout and the byte-register naming as they were,
      // so only the effect of W goes away.
      if (byte == 0x48) v[i] = 0x40;  // REX.W cleared, REX kept
      else v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  ZydisDecodedInstruction in;
  if (!oracle_accepts(c.long_mode ? c.z.dec64 : c.z.dec32, v, &in)) return -1;
  return in.operand_width;
}

// Answers whether the oracle still sees the same instruction once the first occurrence of this
// byte is removed.
ZydisMnemonic mnemonic_without(const sweep_context &c, u8 byte) {
  std::vector<u8> v = c.bytes;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == byte) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  ZydisDecodedInstruction in;
  if (!oracle_accepts(c.long_mode ? c.z.dec64 : c.z.dec32, v, &in)) return ZYDIS_MNEMONIC_INVALID;
  return in.mnemonic;
}

// The classes of deliberate difference. Each is a rule over the encoding and
// both answers; the sweep counts what each rule excuses.
const char *deliberate_class(const sweep_context &c, const std::string &what) {
  const encoding &e = c.e;
  const layout &a = c.a, &b = c.b;
  bool ok_ours = a.result == 0, ok_zydis = b.result == 0;
  bool legacy_escape = e.kind == map_kind::legacy_0f || e.kind == map_kind::legacy_0f38 ||
                       e.kind == map_kind::legacy_0f3a;
  // The entry for this opcode without a prefix. It stays 0 for the primary and XOP maps.
  u32 np_entry = legacy_escape ? insn_attr_escape(c.op, 0, attr::escape(static_cast<u32>(e.map)))
                 : is_vector(e.kind) && e.kind != map_kind::xop
                     ? insn_attr_vex(c.op, static_cast<u8>(e.map), 0)
                     : 0;

  // Shapes of the sweep itself and of the prefix rules.
  if ((e.kind == map_kind::primary && c.op == 0x0f) ||
      (e.kind == map_kind::legacy_0f && (c.op == 0x38 || c.op == 0x3a)))
    return "escape bytes lead into maps swept on their own";
  // For instance, primary opcode c5 with ModRM c0 is read as a two-byte VEX prefix, and the filler
  // bytes behind it become the opcode.
  if (e.kind == map_kind::primary && (a.vector_bytes || a.rex_bytes == 2))
    return "vector or REX2 prefix made of the sweep's filler bytes (swept as their own maps)";
  // With REX.W and primary opcode 66 the bytes start 48 66, and the decoder stops at 66 as the
  // opcode.
  if (a.rex_bytes == 1 && attr::prefix_id(insn_attr_primary(a.first_opcode)))
    return "a prefix byte after REX is taken as the opcode (not hardware)";
  if (e.kind == map_kind::primary && attr::is_legacy_prefix(insn_attr_primary(c.op)) &&
      a.prefixes > 4)
    return "more than four distinct legacy prefixes: the fifth is the opcode (not hardware)";

  // Forms the published maps the tables follow do not carry.
  if (ok_zydis) {
    switch (c.zi.meta.isa_set) {
      case ZYDIS_ISA_SET_SSE4A: return "AMD SSE4a is not in the published 0f map (its 0f 78/79 forms clash with AVX-512)";
      case ZYDIS_ISA_SET_FMA4: return "AMD FMA4 is not in the published VEX maps the tables follow";
      case ZYDIS_ISA_SET_XOP:
        if (e.kind != map_kind::xop) return "AMD VPERMIL2 (VEX 0f 3a 48-49) is not in the published VEX maps";
        break;
      case ZYDIS_ISA_SET_KNCE: case ZYDIS_ISA_SET_KNCJKBR: case ZYDIS_ISA_SET_KNCSTREAM:
      case ZYDIS_ISA_SET_KNCV: case ZYDIS_ISA_SET_KNC_MISC: case ZYDIS_ISA_SET_KNC_PF_HINT:
        return "Knights Corner coprocessor forms are not in the published maps";
      default: break;
    }
    if (ok_ours && e.kind == map_kind::legacy_0f && a.attributes == 0 &&
        (c.zi.meta.isa_set == ZYDIS_ISA_SET_FAT_NOP || c.zi.mnemonic == ZYDIS_MNEMONIC_UD0))
      return "reserved hint-NOP cells and UD0 name no form in the maps: opcode bytes only";
  }

  // The text must match the sweep's wording exactly. Operand size is compared last there, so these
  // rules see only instructions whose layout already agrees.
  if (what == "operand size") {
    if (c.zi.operand_width != 16 && c.zi.operand_width != 32 && c.zi.operand_width != 64)
      return "operand width fixed by the instruction (byte, vector, x87), not by prefixes";
    if (is_vector(e.kind) && (a.attributes & attr::force_64))
      return "force_64 of a legacy form applies to the vector form sharing its entry";
    if (has_prefix(a, 0x66) && (a.escape_np_entry & attr::prefix_variants))
      return "66 as a mandatory prefix still toggles the operand size";
    // Here the decoder has moved to another size while the oracle reports the same width with and
    // without 66.
    if (has_prefix(a, 0x66) && width_without(c, 0x66) == c.zi.operand_width)
      return "66 toggles the operand size even where the instruction ignores it";
    if (e.rex_w && a.operand_size == 8 && width_without(c, 0x48) == c.zi.operand_width)
      return "REX.W sets operand size 8 even where the instruction caps at 32 bits";
    // An example is 66 50 in long mode: size 8 here, 2 from the oracle.
    if (c.long_mode && (a.attributes & attr::force_64) && a.operand_size == 8 && b.operand_size == 2)
      return "force_64 wins over 66 (not hardware: 66 selects 16-bit stack operations)";
    if (c.long_mode && !(a.attributes & attr::force_64) && b.operand_size == 8 && a.operand_size == 4)
      return "64-bit default operand size of instructions without force_64 (branches, system)";
  }

  // Covers bytes only this decoder accepts. The table checks come first, and the searches through
  // the form finder, which may ask the oracle hundreds of times for one opcode, come last.
  if (ok_ours && !ok_zydis) {
    if (!is_vector(e.kind) && (a.attributes & ~attr::prefix_variants) == 0)
      return "opcode with no form in the tables decodes as opcode bytes only";
    if (c.long_mode && a.attributes == attr::invalid_64) return "invalid_64 opcode taken as one byte in long mode";
    if (const char *f = newer_family(e, c.op)) return f;
    if (has_prefix(a, 0xf0)) return "LOCK validity is not checked";
    if (a.escape_np_entry && a.prefix_bytes && !(a.escape_np_entry & attr::prefix_variants) &&
        (has_prefix(a, 0x66) || has_prefix(a, 0xf3) || has_prefix(a, 0xf2)))
      return "a prefix on an opcode without variants keeps the no-prefix form";
    // A nonzero group id with an empty first table slot means that no member can be told apart by
    // reg.
    u32 g = attr::group_id(np_entry ? np_entry : insn_attr_primary(c.op));
    if (g && !group_tables[g][0]) return "ModRM groups without a table accept every reg value";
    if (is_vector(e.kind) && e.pp && attr::group_id(np_entry))
      return "vector entries with a group id ignore pp (the group holds the no-prefix forms)";
    // Some other ModRM, W, L or mask value makes this opcode valid, so the opcode exists and only
    // this combination is refused.
    if (c.forms.any(c.long_mode, e, c.op))
      return "validity that depends on ModRM or on W, L and mask fields (not in the attribute word)";
    // Asks for the same map, pp and opcode under the three-byte VEX prefix instead.
    if (e.kind == map_kind::evex && c.forms.any(c.long_mode, {map_kind::vex3, e.map, e.pp, false}, c.op))
      return "the attribute word has no bit for VEX-but-not-EVEX: VEX forms pass under EVEX";
    if ((e.kind == map_kind::vex2 || e.kind == map_kind::vex3) &&
        c.forms.any(c.long_mode, {map_kind::evex, e.map, e.pp, false}, c.op))
      return "an entry shared by a legacy and an EVEX-only form lets the VEX form pass";
  }
  if (e.kind == map_kind::legacy_0f && c.op >= 0x20 && c.op <= 0x23 && (c.bytes[e.pp ? 3 : 2] >> 6) != 3)
    return "MOV CR/DR ignores mod; the tables read it as a memory operand";
  // The suffix comes after the operands, where the sweep has only filler: 0f 0f c0 11 offers 11 as
  // the suffix.
  if (ok_ours && !ok_zydis && a.first_opcode == 0x0f &&
      a.escape_np_entry == insn_attr_escape(0x0f, 0, attr::escape(1)))
    return "3DNow! validity is decided by the suffix byte, which the tables read as an immediate";
  // Hardware ignores such a prefix; the oracle must then see the same
  // instruction without it, or the variant table is missing a real form.
  if (ok_ours && (a.escape_np_entry & attr::prefix_variants) &&
      (!ok_zydis || (a.attributes == 0 && mnemonic_without(c, static_cast<u8>(a.prefix_bytes >> 24)) ==
                                              c.zi.mnemonic)))
    return "a prefix that selects an empty or missing variant yields 0 or the group's common attributes (not hardware)";
  // No rule applies, so the sweep records the difference as unexplained and the test fails.
  return nullptr;
}

// The first text names the opcode and its encoding and serves to group; the second holds the bytes
// and both answers.
struct difference {
  std::string where;
  std::string what;
};

TEST(DecoderSweep, AgreesWithZydisOutsideTheDeliberateClasses) {
  insn_tables_bind();
  oracle z;
  form_finder forms(z);
  std::map<std::string, int> excused;
  std::vector<difference> unexplained;
  long compared = 0, agreed_valid = 0, agreed = 0;
  for (int long_mode : {0, 1}) {
    for (const encoding &e : all_encodings()) {
      // build() drops the REX byte in 32-bit mode, so these would only repeat the encodings
      // without W.
      if (e.rex_w && !long_mode) continue;
      // An int, because an 8-bit counter would wrap before reaching 256.
      for (int op = 0; op < 256; ++op) {
        for (u8 form : kModrmForms) {
          for (int reg = 0; reg < 8; ++reg) {
            u8 modrm = static_cast<u8>(form | reg << 3);
            std::vector<u8> bytes = build(e, long_mode, static_cast<u8>(op), modrm);
            ZydisDecodedInstruction zi;
            layout a = ours(bytes, long_mode);
            layout b = z.decode(bytes, long_mode, &zi);
            ++compared;
            std::string what;
            // Two rejections count as agreement, whatever the reasons. The layout is compared only
            // when both sides accept.
            if ((a.result == 0) != (b.result == 0)) what = a.result ? "we reject" : "zydis rejects";
            else if (a.result == 0) {
              // Only the first mismatch is named. A wrong length or position comes before operand
              // size, so the many operand-size rules cannot excuse it.
              if (a.length != b.length) what = "length";
              else if (a.prefixes != b.prefixes) what = "prefix count";
              else if (a.modrm_at != b.modrm_at) what = "modrm";
              else if (a.sib_at != b.sib_at) what = "sib";
              else if (a.disp_at != b.disp_at || a.disp_size != b.disp_size) what = "displacement";
              else if (a.imm_at != b.imm_at || a.imm_size != b.imm_size) what = "immediate";
              else if (a.address_size != b.address_size) what = "address size";
              else if (a.operand_size != b.operand_size) what = "operand size";
            }
            if (what.empty()) {
              // Kept apart from agreed, which also counts bytes that both decoders reject.
              agreed_valid += a.result == 0;
              ++agreed;
              continue;
            }
            sweep_context ctx{z, forms, long_mode, e, static_cast<u8>(op), bytes, a, b, zi};
            const char *cls = deliberate_class(ctx, what);
            if (cls) {
              ++excused[cls];
              continue;
            }
            char where[96];
            // The ModRM byte is left out, so up to 56 differences of one opcode share a label and
            // are reported together.
            std::snprintf(where, sizeof where, "%d-bit %s m%d pp%d%s op %02x", long_mode ? 64 : 32,
                          kind_name(e.kind), e.map, e.pp, e.rex_w ? " W" : "", op);
            char detail[160];
            std::snprintf(detail, sizeof detail, "%s: %s| ours len %d res %d attr %08x osz %d | zydis len %d osz %d",
                          what.c_str(), hex(bytes, 10).c_str(), a.length, a.result, a.attributes,
                          a.operand_size, b.length, b.operand_size);
            unexplained.push_back({where, detail});
          }
        }
      }
    }
  }
  for (auto &[cls, n] : excused) std::printf("excused %-60s %d\n", cls.c_str(), n);
  std::map<std::string, std::pair<int, std::string>> by_where;
  for (auto &d : unexplained) {
    auto &slot = by_where[d.where];
    // Counts each difference but keeps the detail of the first as the example to print.
    if (!slot.first++) slot.second = d.what;
  }
  std::printf("compared %ld encodings (%ld agree, %ld of them valid and identical), %zu unexplained differences in %zu opcodes\n",
              compared, agreed, agreed_valid, unexplained.size(), by_where.size());
  int shown = 0;
  // The listing stops after 200 opcodes; the totals above still cover all of them.
  for (auto &[where, v] : by_where)
    if (shown++ < 200) std::printf("%s x%d  %s\n", where.c_str(), v.first, v.second.c_str());
  EXPECT_TRUE(unexplained.empty());
  // The rules excuse classes, not the sweep: most encodings must agree
  // outright, and a large share of them as valid instructions.
  EXPECT_GT(agreed, compared * 3 / 4);
  // By the same count, more than 240128 must be valid and identical, so agreement cannot come from
  // shared rejections alone.
  EXPECT_GT(agreed_valid, compared / 8);
}

}  // namespace
}  // namespace boot
