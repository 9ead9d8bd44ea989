/*
 * Decodes byte sequences with known answers and checks the whole decoder as well as its separate
 * stages. The table kEdgeCases feeds one parameterized test, which runs a full decode and compares
 * the fields a row asks for. The later tests take the shared samples from valid_samples(), cut
 * them short, repeat stages and compare complete states. A state starts with insn_begin and is
 * advanced by the stages in kStages, while insn_decode_buffer does the same work in one call. The
 * instruction tables must be bound before anything is decoded, which the Decoder fixture does once
 * per suite.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ccguest/insn.h"
#include "ccguest/insn_attr.h"
#include "decoder_samples.h"

namespace boot {
namespace {

using test::insn_sample;
using test::valid_samples;

class Decoder : public ::testing::Test {
 protected:
  // DecoderEdge inherits this static member, so its parameterized cases run with bound tables as
  // well.
  static void SetUpTestSuite() { insn_tables_bind(); }
};

// An empty vector gives length 0 and possibly a null data pointer; the empty-buffer row expects
// -61 for it.
int decode(insn_state &s, const std::vector<u8> &bytes, int long_mode) {
  return insn_decode_buffer(&s, bytes.data(), static_cast<int>(bytes.size()), long_mode);
}

// What one sample must decode to. Unset expectations (-1) are not checked.
struct edge_case {
  const char *name;
  std::vector<u8> bytes;
  int long_mode;
  // 0 for a decoded instruction, -61 when the bytes end before the instruction does, -22 when the
  // form is invalid. The rows with a negative result also expect length 0.
  int result;
  int length;
  int operand_size = -1;
  int prefix_count = -1;
  std::vector<u8> prefix_bytes = {};  // bytes 0-3 when given
  // Wider than the 32-bit field it is compared with, so -1 can mean unset while every u32 value, 0
  // included, stays testable.
  s64 attributes = -1;
  // The first opcode byte is the lowest one, so 0f a2 is written 0xa20f.
  s64 opcode = -1;
  int forced = -1;
  // Only -1 itself means unset here, so other negative values are compared: e4 80 expects the
  // sign-extended -128. A row cannot ask for an immediate of exactly -1.
  s64 imm1 = -1;
  s64 imm2 = -1;
  int vector_count = -1;
  int modrm_count = -1;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// edge_case. Without it a failing case would be shown as a raw dump of the struct's bytes.
void PrintTo(const edge_case &c, std::ostream *os) { *os << c.name; }

class DecoderEdge : public Decoder, public ::testing::WithParamInterface<edge_case> {};

TEST_P(DecoderEdge, DecodesAsExpected) {
  const edge_case &c = GetParam();
  // The test sets no field before the call, so failing rows that check length or attributes rely
  // on the decoder writing those fields too.
  insn_state s;
  // The checks are EXPECT rather than ASSERT, so one run reports each field of the row that
  // differs.
  EXPECT_EQ(decode(s, c.bytes, c.long_mode), c.result);
  if (c.length >= 0) { EXPECT_EQ(s.length, c.length); }
  if (c.operand_size >= 0) { EXPECT_EQ(s.operand_size, c.operand_size); }
  if (c.prefix_count >= 0) { EXPECT_EQ(s.prefixes.count, c.prefix_count); }
  if (!c.prefix_bytes.empty()) {
    // These are the four stored slots, with the last prefix in byte 3. For 66 66 90 the duplicate
    // takes no new slot, yet it counts and lands in byte 3: 66 0 0 66. When 2e comes again after
    // 2e 3e 26 64, it trades places with 64, which gives 64 3e 26 2e.
    EXPECT_EQ(std::vector<u8>(s.prefixes.bytes, s.prefixes.bytes + 4), c.prefix_bytes);
  }
  if (c.attributes >= 0) { EXPECT_EQ(s.attributes, static_cast<u32>(c.attributes)); }
  if (c.opcode >= 0) { EXPECT_EQ(static_cast<u32>(s.opcode.value), static_cast<u32>(c.opcode)); }
  if (c.forced >= 0) { EXPECT_EQ(s.forced_prefix_size, c.forced); }
  if (c.imm1 != -1) { EXPECT_EQ(s.immediate1.value, static_cast<s32>(c.imm1)); }
  if (c.imm2 != -1) { EXPECT_EQ(s.immediate2.value, static_cast<s32>(c.imm2)); }
  if (c.vector_count >= 0) { EXPECT_EQ(s.vector_prefix.count, c.vector_count); }
  if (c.modrm_count >= 0) { EXPECT_EQ(s.modrm.count, c.modrm_count); }
}

// The expected length is the sum of the parts. For 48 b8 with eight more bytes it is 1 REX + 1
// opcode + 8 immediate = 10, and the immediate is split into two 4-byte halves, the low half in
// imm1. For 48 f7 c8 the immediate stops at 4 bytes despite operand size 8, so the length is 1 + 1
// + 1 + 4 = 7 and the eighth byte is left over.
const edge_case kEdgeCases[] = {
    {.name = "repeated 66 counts once", .bytes = {0x66, 0x66, 0x90}, .long_mode = 0, .result = 0,
     .length = 3, .operand_size = 2, .prefix_count = 2, .prefix_bytes = {0x66, 0, 0, 0x66}},
    {.name = "last prefix lands in byte 3", .bytes = {0xf2, 0xf3, 0x90}, .long_mode = 0,
     .result = 0, .length = 3, .prefix_bytes = {0xf2, 0xf3, 0, 0xf3}},
    {.name = "fifth distinct prefix is the opcode (not hardware)",
     .bytes = {0x2e, 0x3e, 0x26, 0x64, 0x65, 0x90}, .long_mode = 0, .result = 0, .length = 5,
     .prefix_count = 4, .prefix_bytes = {0x2e, 0x3e, 0x26, 0x64}, .opcode = 0x65},
    {.name = "fifth prefix swaps into byte 3", .bytes = {0x2e, 0x3e, 0x26, 0x64, 0x2e, 0x90},
     .long_mode = 0, .result = 0, .length = 6, .prefix_count = 5,
     .prefix_bytes = {0x64, 0x3e, 0x26, 0x2e}},
    {.name = "forced prefix then cpuid", .bytes = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2},
     .long_mode = 0, .result = 0, .length = 7, .opcode = 0xa20f, .forced = 5},
    {.name = "short forced prefix is ud2", .bytes = {0x0f, 0x0b, 0x78, 0x65}, .long_mode = 0,
     .result = 0, .length = 2, .opcode = 0x0b0f, .forced = 0},
    {.name = "mov rax imm64", .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .long_mode = 1,
     .result = 0, .length = 10, .operand_size = 8, .imm1 = 0x04030201, .imm2 = 0x08070605},
    {.name = "moffs 8 bytes in long mode", .bytes = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
     .long_mode = 1, .result = 0, .length = 9, .imm1 = 0x04030201, .imm2 = 0x08070605},
    {.name = "67 moffs 4 bytes", .bytes = {0x67, 0xa1, 1, 2, 3, 4}, .long_mode = 1, .result = 0,
     .length = 6},
    {.name = "far jmp in long mode is invalid_64 alone", .bytes = {0xea, 1, 2, 3, 4, 5, 6},
     .long_mode = 1, .result = 0, .length = 1, .attributes = 0x4000000},
    {.name = "invalid_64 push es", .bytes = {0x06}, .long_mode = 1, .result = 0, .length = 1,
     .attributes = attr::invalid_64},
    {.name = "c4 with top bits 11 is VEX3 outside long mode",
     .bytes = {0xc4, 0xe1, 0x79, 0x6e, 0xc0}, .long_mode = 0, .result = 0, .length = 5,
     .vector_count = 3},
    {.name = "c4 00 is LES", .bytes = {0xc4, 0x00}, .long_mode = 0, .result = 0, .length = 2,
     .vector_count = 0, .modrm_count = 1},
    {.name = "62 with top bits 00 is BOUND", .bytes = {0x62, 0x00}, .long_mode = 0, .result = 0,
     .length = 2, .vector_count = 0},
    {.name = "VEX map 0 is invalid", .bytes = {0xc4, 0xc0, 0x00, 0x00}, .long_mode = 0,
     .result = -22, .length = 0, .attributes = 0, .vector_count = 3},
    {.name = "8f c0 is POP", .bytes = {0x8f, 0xc0}, .long_mode = 1, .result = 0, .length = 2,
     .vector_count = 0},
    {.name = "XOP map 8 c0", .bytes = {0x8f, 0xe8, 0x78, 0xc0, 0x00, 0x05}, .long_mode = 1,
     .result = 0, .length = 6, .imm1 = 5, .vector_count = 3, .modrm_count = 1},
    {.name = "XOP map 11 has no table", .bytes = {0x8f, 0xeb, 0x78, 0xc0, 0x00, 0x05},
     .long_mode = 1, .result = -22, .length = 0},
    {.name = "enter: word and byte", .bytes = {0xc8, 0x10, 0x00, 0x01}, .long_mode = 0,
     .result = 0, .length = 4, .imm1 = 0x10, .imm2 = 1},
    {.name = "imm8 sign-extended", .bytes = {0xe4, 0x80}, .long_mode = 0, .result = 0,
     .length = 2, .imm1 = -128},
    {.name = "EVEX.W sets 8", .bytes = {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0xc1}, .long_mode = 1,
     .result = 0, .length = 6, .operand_size = 8, .vector_count = 4},
    {.name = "EVEX z bit does not", .bytes = {0x62, 0xf1, 0x7c, 0xc8, 0x10, 0xc1},
     .long_mode = 1, .result = 0, .length = 6, .operand_size = 4},
    {.name = "EVEX-only form under VEX", .bytes = {0xc4, 0xe2, 0x79, 0x12, 0xc1}, .long_mode = 1,
     .result = -22, .length = 0, .attributes = 0},
    {.name = "VEX-only form without VEX", .bytes = {0x66, 0x0f, 0x3a, 0x00, 0xc1, 0x00},
     .long_mode = 1, .result = -22, .length = 0, .attributes = 0},
    {.name = "15 prefix bytes run out", .bytes = std::vector<u8>(15, 0xf0), .long_mode = 0,
     .result = -61, .length = 0},
    {.name = "16 bytes are cut to 15", .bytes = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                 0x66, 0x66, 0x66, 0x2e, 0x81, 0xc0, 1, 2},
     .long_mode = 0, .result = -61, .length = 0},
    {.name = "REX then 66 is the opcode", .bytes = {0x48, 0x66, 0x90}, .long_mode = 1,
     .result = 0, .length = 2, .attributes = 0x00000001},
    {.name = "REX then REX is the opcode", .bytes = {0x48, 0x46, 0xcc}, .long_mode = 1,
     .result = 0, .length = 2},
    {.name = "40-4f outside long mode are inc/dec", .bytes = {0x48, 0x90}, .long_mode = 0,
     .result = 0, .length = 1},
    {.name = "F3 on an empty variant yields 0", .bytes = {0xf3, 0x0f, 0x44, 0xc9},
     .long_mode = 0, .result = 0, .length = 3, .attributes = 0, .modrm_count = 0},
    {.name = "F2 leaves bsf as it is", .bytes = {0xf2, 0x0f, 0xbc, 0xc1}, .long_mode = 1,
     .result = 0, .length = 4, .modrm_count = 1},
    {.name = "reserved hint-NOP cell has no parts", .bytes = {0x0f, 0x19, 0xc0}, .long_mode = 0,
     .result = 0, .length = 2, .attributes = 0, .modrm_count = 0},
    {.name = "group 6 reg 0 has imm8", .bytes = {0xf6, 0xc0, 0x12}, .long_mode = 0, .result = 0,
     .length = 3},
    {.name = "group 6 reg 2 has none", .bytes = {0xf6, 0xd0, 0x12}, .long_mode = 0, .result = 0,
     .length = 2},
    {.name = "group 7 reg 1 imm capped at 4", .bytes = {0x48, 0xf7, 0xc8, 1, 2, 3, 4, 5},
     .long_mode = 1, .result = 0, .length = 7, .operand_size = 8},
    {.name = "group 7 with 66 takes imm16", .bytes = {0x66, 0xf7, 0xc8, 1, 2}, .long_mode = 0,
     .result = 0, .length = 5, .operand_size = 2},
    {.name = "c6 reg 7 (xabort) keeps ModRM", .bytes = {0xc6, 0xf8, 0x05}, .long_mode = 0,
     .result = 0, .length = 3, .modrm_count = 1},
    {.name = "push forced to 8 in long mode", .bytes = {0x50}, .long_mode = 1, .result = 0,
     .length = 1, .operand_size = 8},
    {.name = "call through ff /2 forced to 8", .bytes = {0xff, 0xd0}, .long_mode = 1,
     .result = 0, .length = 2, .operand_size = 8},
    {.name = "67 toggles 16-bit addressing", .bytes = {0x67, 0x8b, 0x46, 0x10}, .long_mode = 0,
     .result = 0, .length = 4},
    {.name = "REX2 0f map opcode", .bytes = {0xd5, 0x80, 0xaf, 0xc1}, .long_mode = 1,
     .result = 0, .length = 4},
    {.name = "REX2 W sets 8", .bytes = {0xd5, 0x08, 0x01, 0xc8}, .long_mode = 1, .result = 0,
     .length = 4, .operand_size = 8},
    {.name = "APX 66 scalable to 16", .bytes = {0x62, 0xf4, 0x7d, 0x08, 0x01, 0xc8},
     .long_mode = 1, .result = 0, .length = 6, .operand_size = 2},
    {.name = "EVEX map 7 with 66 looks up 0", .bytes = {0x62, 0xf7, 0x7d, 0x08, 0xf8, 0xc0, 1, 2, 3, 4},
     .long_mode = 1, .result = -22, .length = 0},
    {.name = "empty buffer", .bytes = {}, .long_mode = 0, .result = -61, .length = 0},
};

INSTANTIATE_TEST_SUITE_P(Edges, DecoderEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto &info) {
                           // GoogleTest wants parameterized test names that are unique and made of
                           // letters, digits and underscores. Names in the table that differ only
                           // in punctuation would therefore collide.
                           std::string n;
                           // The cast matters because isalnum is undefined for negative char
                           // values.
                           for (const char *p = info.param.name; *p; ++p)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST_F(Decoder, RepPrefixPresentLooksUpToTheFirstZeroByte) {
  struct {
    std::vector<u8> bytes;
    int expected;
  } cases[] = {
      {{0xf2, 0xf3, 0x90}, 1}, {{0xf3, 0xa4}, 1}, {{0x66, 0x90}, 0}, {{0x90}, 0},
      {{0xf2, 0xae}, 1},        // F2 alone (repne scasb)
      {{0x66, 0xf2, 0xa7}, 1},  // F2 after another prefix
      {{0x2e, 0x3e, 0x26, 0x64, 0xf3, 0x90}, 0},  // the fifth distinct prefix is not kept
  };
  for (auto &c : cases) {
    insn_state s;
    // No stage is run here, so the query has to scan the prefixes by itself. In the last case 2e
    // 3e 26 64 fill the four slots and f3 finds no room, hence 0.
    insn_begin(&s, c.bytes.data(), static_cast<int>(c.bytes.size()), 0);
    EXPECT_EQ(insn_rep_prefix_present(&s), c.expected);
  }
}

// ModRM 05 is 00 000 101 in bits, that is mod 0 and rm 5, while 45 has mod 1. Only insn_begin runs
// first, so the query must fetch the ModRM byte itself, and it answers 0 instead of an error when
// that byte is absent.
TEST_F(Decoder, RipRelativeOnlyInLongModeWithModZeroRm5) {
  struct {
    std::vector<u8> bytes;
    int long_mode;
    int expected;
  } cases[] = {
      {{0x8b, 0x05, 1, 2, 3, 4}, 1, 1},
      {{0x8b, 0x05, 1, 2, 3, 4}, 0, 0},
      {{0x8b, 0x45, 1}, 1, 0},
      {{0x90}, 1, 0},
      {{0x8b}, 1, 0},  // ModRM missing
  };
  for (auto &c : cases) {
    insn_state s;
    insn_begin(&s, c.bytes.data(), static_cast<int>(c.bytes.size()), c.long_mode);
    EXPECT_EQ(insn_is_rip_relative(&s), c.expected);
  }
}

TEST_F(Decoder, ModeArgumentOneAndTwoMeanLongMode) {
  const u8 push[] = {0x50};
  // The values around 1 and 2 show that the argument is not treated as a plain boolean. Push (50)
  // suits this because one byte reveals the mode through both sizes: 8 in long mode, 4 otherwise.
  for (int mode : {-1, 0, 1, 2, 3, 64}) {
    insn_state s;
    ASSERT_EQ(insn_decode_buffer(&s, push, 1, mode), 0);
    EXPECT_EQ(s.operand_size, (mode == 1 || mode == 2) ? 8 : 4) << mode;
    EXPECT_EQ(s.address_size, (mode == 1 || mode == 2) ? 8 : 4) << mode;
  }
}

TEST_F(Decoder, NegativeLengthIsAnEmptyBuffer) {
  const u8 nop[] = {0x90};
  insn_state s;
  EXPECT_EQ(insn_decode_buffer(&s, nop, -5, 0), -61);
  // The end must not land before the start, or later bounds checks would work on a negative range.
  EXPECT_EQ(s.end, s.start);
}

// Every stage in order, as the decoder chains them.
using stage_fn = int (*)(insn_state *);
// The position in this array is significant: stage_ends and the truncation test use the same index
// for a stage and for the offset where it stops.
const stage_fn kStages[] = {insn_scan_prefixes,     insn_scan_opcode,    insn_scan_modrm,
                            insn_scan_sib,          insn_scan_displacement, insn_scan_immediate,
                            insn_measure_length};

// Where each stage leaves `next`, for a fully available instruction.
std::vector<long> stage_ends(const insn_sample &sample) {
  // For 66 81 c0 01 02 outside long mode the offsets are 1, 2, 3, 3, 3, 5, 5. A stage with nothing
  // to read repeats the offset before it.
  std::vector<long> ends;
  insn_state s;
  insn_begin(&s, sample.bytes.data(), static_cast<int>(sample.bytes.size()), sample.long_mode);
  for (stage_fn f : kStages) {
    EXPECT_EQ(f(&s), 0);
    ends.push_back(s.next - s.start);
  }
  return ends;
}

TEST_F(Decoder, EveryTruncationRunsOutInTheStageThatNeedsTheByte) {
  for (const insn_sample &sample : valid_samples()) {
    SCOPED_TRACE(sample.name);
    std::vector<long> ends = stage_ends(sample);
    // A sample with spare bytes at its end would still decode after a cut, so each sample must be
    // consumed exactly.
    ASSERT_EQ(ends.back(), static_cast<long>(sample.bytes.size()));
    insn_state full;
    ASSERT_EQ(decode(full, sample.bytes, sample.long_mode), 0);
    // Without a vector or REX2 prefix the prefix stage looks one byte past
    // the prefixes (the opcode), two when that byte could start a VEX or XOP
    // prefix that turned out not to.
    long prefix_needs = ends[0];
    // A vector prefix or a two-byte REX2 ends the prefix stage by itself, so no byte beyond it is
    // needed.
    if (!full.vector_prefix.count && full.rex_prefix.count != 2) {
      u8 first = sample.bytes[ends[0]];
      // After a REX byte, c4, c5, 62 and 8f are not probed as vector prefixes, so a single byte of
      // lookahead is enough.
      bool after_rex = full.rex_prefix.count != 0;
      prefix_needs += (!after_rex && (first == 0xc4 || first == 0xc5 || first == 0x62 || first == 0x8f)) ? 2 : 1;
    }
    bool forced = full.forced_prefix_size != 0;
    for (size_t n = 0; n < sample.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      insn_state whole;
      int r = insn_decode_buffer(&whole, sample.bytes.data(), static_cast<int>(n), sample.long_mode);
      // With two to four bytes left the five-byte prefix is incomplete and the decode succeeds as
      // a two-byte instruction, so the -61 checks below do not apply.
      if (forced && n >= 2 && n < 5) {
        // A cut forced-emulation prefix is just the UD2 it starts with.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(whole.length, 2);
        continue;
      }
      EXPECT_EQ(r, -61);
      // Counts the stages that still succeed with n bytes. With the offsets 1, 2, 3, 3, 3, 5, 5
      // and n = 4, the count stops at index 5, so five stages pass and the immediate and length
      // stages fail. The scan ends before running off the array because the last offset equals the
      // full size, which is above n.
      size_t expected = 0;
      if (forced && n == 1) expected = 1;  // the lone 0f escape
      else if (static_cast<long>(n) >= prefix_needs)
        for (expected = 1; static_cast<long>(n) >= ends[expected]; ++expected) {
        }
      insn_state s;
      insn_begin(&s, sample.bytes.data(), static_cast<int>(n), sample.long_mode);
      // The loop goes on after the first failure, since the stages behind it must report -61 too
      // rather than carry on from a half-read state.
      for (size_t i = 0; i < std::size(kStages); ++i) {
        r = kStages[i](&s);
        if (i < expected) EXPECT_EQ(r, 0) << "stage " << i;
        else EXPECT_EQ(r, -61) << "stage " << i;
      }
    }
  }
}

TEST_F(Decoder, StagesAreIdempotentAndLaterStagesReuseEarlierWork) {
  for (const insn_sample &sample : valid_samples()) {
    SCOPED_TRACE(sample.name);
    insn_state once;
    ASSERT_EQ(decode(once, sample.bytes, sample.long_mode), 0);

    insn_state stepwise;
    insn_begin(&stepwise, sample.bytes.data(), static_cast<int>(sample.bytes.size()),
               sample.long_mode);
    for (stage_fn f : kStages) {
      ASSERT_EQ(f(&stepwise), 0);
      // Snapshot taken after the first successful run of f, to be compared once the repeats are
      // done.
      insn_state before = stepwise;
      // Again, and every earlier stage again: nothing moves.
      for (stage_fn g : kStages) {
        if (g == f) break;
        ASSERT_EQ(g(&stepwise), 0);
      }
      ASSERT_EQ(f(&stepwise), 0);
      EXPECT_EQ(std::memcmp(&before, &stepwise, sizeof before), 0);
    }
    // The comparison covers the complete state, including the pointers, which can match because
    // both states read the same sample buffer.
    EXPECT_EQ(std::memcmp(&once, &stepwise, sizeof once), 0);
  }
}

TEST_F(Decoder, FailedLaterStageKeepsEarlierFieldsDecoded) {
  const u8 cut[] = {0x66, 0x81, 0xc0, 0x01};  // imm16 cut after one byte
  insn_state s;
  insn_begin(&s, cut, sizeof cut, 0);
  // The immediate stage is called first and pulls in the stages before it. The 66 makes the
  // immediate two bytes long and only one is there, so this stage alone runs out.
  EXPECT_EQ(insn_scan_immediate(&s), -61);
  EXPECT_TRUE(s.prefixes.decoded && s.opcode.decoded && s.modrm.decoded && s.displacement.decoded);
  // Going back to a stage that is already decoded must return 0 without moving next, even after a
  // later stage has failed.
  const u8 *next = s.next;
  EXPECT_EQ(insn_scan_modrm(&s), 0);
  EXPECT_EQ(s.next, next);
}

TEST_F(Decoder, DecodesHeapBuffersOfExactlyTheGivenLength) {
  // Under AddressSanitizer a read one byte past the buffer is caught.
  for (const insn_sample &sample : valid_samples()) {
    for (size_t n = 0; n <= sample.bytes.size(); ++n) {
      std::unique_ptr<u8[]> heap(new u8[n ? n : 1]);
      std::memcpy(heap.get(), sample.bytes.data(), n);
      insn_state s;
      int r = insn_decode_buffer(&s, heap.get(), static_cast<int>(n), sample.long_mode);
      // The one kind of cut that decodes successfully, recognized here from the sample's first two
      // bytes.
      bool cut_forced_prefix = sample.bytes[0] == 0x0f && sample.bytes[1] == 0x0b && n >= 2 && n < 5;
      EXPECT_EQ(r, n == sample.bytes.size() || cut_forced_prefix ? 0 : -61) << sample.name << " " << n;
      // Starts afresh so that the two queries do their own scanning on the cut buffer. Their
      // answers are ignored; what counts is which bytes they read.
      insn_begin(&s, heap.get(), static_cast<int>(n), sample.long_mode);
      insn_rep_prefix_present(&s);
      insn_is_rip_relative(&s);
    }
  }
}

}  // namespace
}  // namespace boot
