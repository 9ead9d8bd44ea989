/*
 * Checks the CPU feature probe against a simulated processor. Tests script CPUID answers and
 * coprocessor registers in fake(), run cpu_features_probe() and compare the global
 * cpu_capabilities it fills. Both the fake and that global outlive a single test, so SetUp resets
 * them. Answers have to be scripted before the first probe, because cpu_has_feature() keeps
 * answering from the stored words afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "cpu/fake_processor.h"
#include "lib/cpu_features.h"

namespace boot {
namespace {

using host::fake;

class CpuFeatures : public ::testing::Test {
 protected:
  // Clearing cpu_capabilities also clears its probed flag; without that, a later cpu_has_feature()
  // would answer from the previous test's words. Tests that loop over cases call this again by
  // hand.
  void SetUp() override {
    host::reset_fake_processor();
    cpu_capabilities = {};
  }
};

// "GenuineIotel"-style vendor text split over EBX, EDX, ECX.
constexpr cpu::cpuid_result kLeaf0(u32 max) { return {max, 0x756e6547, 0x6c65746e, 0x49656e69}; }

struct leaf_case {
  // GoogleTest finds this friend by argument lookup and prints the case's name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const leaf_case &c, std::ostream *os) { *os << c.name; }
  const char *name;
  u32 max_leaf;
  u32 max_extended;
  bool fpu;
  // expected
  u32 word0, word1, word4, word6, word16;
  u32 family, model;
};

// Leaf 1: EAX family 6 model 0x5 ext model 0xa; EDX/ECX marked per word.
constexpr u32 kLeaf1Eax = 0x000a0650;

class LeafRules : public CpuFeatures, public ::testing::WithParamInterface<leaf_case> {};

// The answers are listed as EAX, EBX, ECX, EDX. Leaf 1 EDX lands in word 0 and its ECX in word 4,
// leaf 7 ECX in word 16, and leaf 0x80000001 EDX and ECX in words 1 and 6.
TEST_P(LeafRules, FillsOnlyTheWordsOfOfferedLeaves) {
  const leaf_case &c = GetParam();
  auto &f = fake();
  f.fpu_present = c.fpu;
  f.set_cpuid(0, 0, kLeaf0(c.max_leaf));
  // The feature leaves are scripted whatever maximum the case reports, so a word that stays 0
  // shows the probe respected the maximum, not that the processor had nothing to say.
  f.set_cpuid(1, 0, {kLeaf1Eax, 0, 0x40000001, 0x00000010});
  f.set_cpuid(7, 0, {0, 0, 0x80, 0});
  f.set_cpuid(0x80000000, 0, {c.max_extended, 0, 0, 0});
  f.set_cpuid(0x80000001, 0, {0, 0, 0x21, 0x20000800});

  cpu_features_probe();

  const auto &cap = cpu_capabilities;
  EXPECT_EQ(cap.capability_words[0], c.word0);
  EXPECT_EQ(cap.capability_words[1], c.word1);
  EXPECT_EQ(cap.capability_words[4], c.word4);
  EXPECT_EQ(cap.capability_words[6], c.word6);
  EXPECT_EQ(cap.capability_words[16], c.word16);
  EXPECT_EQ(cap.family, c.family);
  EXPECT_EQ(cap.level, c.family);
  EXPECT_EQ(cap.model, c.model);
  // These words have no source among the scripted leaves, so a nonzero value means a result was
  // stored at the wrong index.
  for (unsigned w : {2u, 3u, 5u, 7u, 8u, 15u, 17u, 21u}) EXPECT_EQ(cap.capability_words[w], 0u) << w;
  EXPECT_EQ(std::string(cap.vendor, 12), "GenuineIntel");
}

// The extended leaf counts as offered at a maximum of 0x80000001 or 0x80000008, but not at 0,
// 0x80000000 or 0x80010000. Without leaf 1, word 0 holds just the coprocessor test's bit 0, and
// family and model stay 0.
INSTANTIATE_TEST_SUITE_P(
    Probe, LeafRules,
    ::testing::Values(
        leaf_case{"all_leaves", 0xd, 0x80000008, true, 0x10, 0x20000800, 0x40000001, 0x21, 0x80, 6, 0xa5},
        // Leaf 1 replaces the coprocessor bit with the processor's own EDX.
        leaf_case{"leaf1_overrides_fpu_bit", 1, 0x80000001, true, 0x10, 0x20000800, 0x40000001, 0x21, 0, 6, 0xa5},
        leaf_case{"max_leaf_zero_keeps_fpu_bit", 0, 0, true, 0x1, 0, 0, 0, 0, 0, 0},
        leaf_case{"max_leaf_zero_no_fpu", 0, 0, false, 0, 0, 0, 0, 0, 0, 0},
        // An implausible maximum skips leaf 1 but still reads leaf 7.
        leaf_case{"max_leaf_too_large", 0x10000, 0, true, 0x1, 0, 0, 0, 0x80, 0, 0},
        leaf_case{"leaf6_is_not_enough_for_leaf7", 6, 0x80000001, true, 0x10, 0x20000800, 0x40000001, 0x21, 0, 6, 0xa5},
        leaf_case{"no_extended_leaves", 0xd, 0x80000000, true, 0x10, 0, 0x40000001, 0, 0x80, 6, 0xa5},
        leaf_case{"extended_max_out_of_range", 0xd, 0x80010000, true, 0x10, 0, 0x40000001, 0, 0x80, 6, 0xa5}),
    [](const auto &info) { return std::string(info.param.name); });

struct family_case {
  friend void PrintTo(const family_case &c, std::ostream *os) { *os << std::hex << c.eax; }
  u32 eax;
  u32 family, model;
};

class FamilyModel : public CpuFeatures, public ::testing::WithParamInterface<family_case> {};

// For 0x000a0650 the family is bits 8 to 11, 6; the model is bits 4 to 7, 5, with bits 16 to 19,
// 0xa, placed above it, giving 0xa5.
TEST_P(FamilyModel, Arithmetic) {
  fake().set_cpuid(0, 0, kLeaf0(1));
  fake().set_cpuid(1, 0, {GetParam().eax, 0, 0, 0});
  cpu_features_probe();
  EXPECT_EQ(cpu_capabilities.family, GetParam().family);
  EXPECT_EQ(cpu_capabilities.model, GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Probe, FamilyModel,
                         ::testing::Values(family_case{0x000a0650, 6, 0xa5},
                                           // The extended family is never added.
                                           family_case{0x00a00f21, 15, 0x2},
                                           family_case{0x00af0f21, 15, 0xf2},
                                           // Family 5 and below ignore the extended model.
                                           family_case{0x000a0550, 5, 0x5}),
                         [](const auto &info) { return "eax_" + std::to_string(info.param.eax); });

// The mask 0xc covers EM and TS. The start value loses 8 and becomes 0x80000013, so paging,
// protection and the other bits must survive the test.
TEST_F(CpuFeatures, CoprocessorTestClearsEmAndTs) {
  fake().cr0 = 0x8000001b;  // PG, NE-less, TS, EM, MP, PE
  cpu_features_probe();
  EXPECT_EQ(fake().cr0 & 0xc, 0u);
  EXPECT_EQ(fake().cr0, 0x80000013u);
  EXPECT_EQ(fake().fpu_inits, 1u);
}

// A nonzero status means no coprocessor. In the control word 0x037f and 0x003f both pass, so bits
// 6, 8 and 9 are free, while 0x107f fails on bit 12 and 0x003e on its clear bit 0. No CPUID leaf
// is scripted, so word 0 shows the coprocessor result alone.
TEST_F(CpuFeatures, CoprocessorAnswersMustMatchResetState) {
  struct {
    u16 status, control;
    bool present;
  } cases[] = {{0, 0x037f, true}, {0, 0x003f, true}, {0x0001, 0x037f, false}, {0, 0x107f, false}, {0, 0x003e, false}};
  for (auto c : cases) {
    SetUp();
    fake().fpu_status = c.status;
    fake().fpu_control = c.control;
    cpu_features_probe();
    EXPECT_EQ(cpu_capabilities.capability_words[0], c.present ? 1u : 0u) << std::hex << c.status << " " << c.control;
  }
}

TEST_F(CpuFeatures, HasFeatureProbesOnceAndAnswersByNumber) {
  auto &f = fake();
  f.set_cpuid(0, 0, kLeaf0(7));
  f.set_cpuid(1, 0, {kLeaf1Eax, 0, 1u << 30, 1u << 4});
  f.set_cpuid(7, 0, {0, 0, 1u << 7, 0});
  EXPECT_TRUE(cpu_has_feature(CPU_CAP_TSC));
  unsigned after_first = f.cpuid_calls;
  EXPECT_GT(after_first, 0u);
  EXPECT_TRUE(cpu_has_feature(CPU_CAP_RDRAND));
  EXPECT_TRUE(cpu_has_feature(CPU_CAP_SHADOW_STACK));
  EXPECT_FALSE(cpu_has_feature(5));
  // With 32 bits to a word, 703 is bit 31 of word 21, the highest word these tests look at.
  EXPECT_FALSE(cpu_has_feature(703));
  // Changing the processor's answers afterwards changes nothing: no second probe.
  f.set_cpuid(1, 0, {kLeaf1Eax, 0, 0, 0});
  EXPECT_TRUE(cpu_has_feature(CPU_CAP_TSC));
  EXPECT_EQ(f.cpuid_calls, after_first);
}

// A direct call ignores the probed flag and rebuilds word 0: the bit 4 found by the first run must
// not linger after the second finds it clear.
TEST_F(CpuFeatures, ProbeRunsAgainWhenCalledDirectly) {
  fake().set_cpuid(0, 0, kLeaf0(1));
  fake().set_cpuid(1, 0, {0, 0, 0, 1u << 4});
  cpu_features_probe();
  fake().set_cpuid(1, 0, {0, 0, 0, 0});
  cpu_features_probe();
  EXPECT_FALSE(cpu_has_feature(CPU_CAP_TSC));
}

// Four different values expose swapped outputs, and the nonzero subleaf shows that it is passed
// on.
TEST_F(CpuFeatures, CpuidReadPassesLeafAndSubleafAndTouchesNoState) {
  fake().set_cpuid(0x21, 3, {1, 2, 3, 4});
  u32 a = 0, b = 0, c = 0, d = 0;
  cpuid_read(0x21, 3, &a, &b, &c, &d);
  EXPECT_EQ((std::array<u32, 4>{a, b, c, d}), (std::array<u32, 4>{1, 2, 3, 4}));
  EXPECT_EQ(cpu_capabilities.probed, 0);
}

}  // namespace
}  // namespace boot
