// The processor check: what it refuses and says, and the vendor repairs that
// bring back features a processor hides.
#include "setup_fixture.h"

namespace setup_test {
namespace {

// Feature bits in EDX of CPUID leaf 1; the cases mask them out of LEAF1_EDX_X86_64 to hide a
// feature.
constexpr u32 SSE = 1u << 25, SSE2 = 1u << 26, CX8 = 1u << 8;

struct cpu_check : machine {
  // A wrong result is recorded without ending the test, so the caller still compares the text.
  std::string check(int expected) {
    EXPECT_EQ(cpu_requirements_check(), expected);
    return screen();
  }
};

TEST_F(cpu_check, the_refusals_and_their_lines) {
  const char *requires_x86_64 = "This kernel requires an x86-64 CPU, ";
  const char *features = "This kernel requires the following features not present on the CPU:\r\n";
  struct {
    const char *what;
    const char *vendor;
    // An ext_edx of 0 takes long mode away and leads to the line naming the CPU level; LONG_MODE
    // with a bit cleared in leaf1_edx leads to the feature list instead.
    u32 family, model, leaf1_edx, ext_edx;
    std::string said;
  } cases[] = {
      {"family 6 without long mode", "GenuineIntel", 6, 5, LEAF1_EDX_X86_64, 0,
       std::string(requires_x86_64) + "but only detected an i686 CPU.\r\n"},
      {"family 15 reads as 6", "GenuineIntel", 15, 5, LEAF1_EDX_X86_64, 0,
       std::string(requires_x86_64) + "but only detected an i686 CPU.\r\n"},
      {"family 5", "GenuineIntel", 5, 5, LEAF1_EDX_X86_64, 0,
       std::string(requires_x86_64) + "but only detected an i586 CPU.\r\n"},
      {"only SSE2 missing", "GenuineIntel", 6, 5, LEAF1_EDX_X86_64 & ~SSE2, LONG_MODE,
       std::string(features) + "sse2 \r\n"},
      {"pae and cmov missing", "GenuineIntel", 6, 5, LEAF1_EDX_X86_64 & ~((1u << 6) | (1u << 15)), LONG_MODE,
       std::string(features) + "pae cmov \r\n"},
      {"CentaurHauls model 5 without cx8", "CentaurHauls", 6, 5, LEAF1_EDX_X86_64 & ~CX8, LONG_MODE,
       std::string(features) + "cx8 \r\n"},
      // The repair's register is VIA's own: another vendor whose name
      // starts alike does not get it.
      {"another Cent vendor, model 6, without cx8", "CentaurHaulx", 6, 6, LEAF1_EDX_X86_64 & ~CX8, LONG_MODE,
       std::string(features) + "cx8 \r\n"},
  };
  for (const auto &c : cases) {
    // The cases share one fixture object, so each starts by resetting the machine.
    SetUp();
    processor(c.vendor, c.family, c.model, c.leaf1_edx, c.ext_edx);
    EXPECT_EQ(check(-1), c.said) << c.what;
    // count() looks without inserting, where operator[] would create the entry. The register stays
    // untouched even for CentaurHauls itself below model 6.
    EXPECT_EQ(host::fake().msrs.count(0x1107), 0u) << c.what;
  }
}

TEST_F(cpu_check, without_cpuid_or_its_leaf_1_the_processor_is_a_486) {
  for (bool has_cpuid : {false, true}) {
    SetUp();
    bios().cpuid_instruction = has_cpuid;
    host::fake().cpuid_leaves.clear();
    // EAX of leaf 0 is the highest basic leaf, so 0 says that leaf 1 does not exist.
    host::fake().set_cpuid(0, 0, {0, 0, 0, 0});  // leaf 0 only
    EXPECT_EQ(check(-1), "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
    if (!has_cpuid) { EXPECT_EQ(host::fake().cpuid_calls, 0u); }
  }
}

TEST_F(cpu_check, a_64_bit_processor_passes_and_its_level_is_64) {
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(cpu_level(), 64u);
}

// AMD: bit 15 of HWCR hides SSE and SSE2; clearing it brings them back.
TEST_F(cpu_check, amd_sse_comes_back_when_the_msr_bit_is_cleared) {
  processor("AuthenticAMD", 15, 0, LEAF1_EDX_X86_64 & ~(SSE | SSE2), LONG_MODE);
  auto &f = host::fake();
  // The extra bit 0x10 shows that the repair keeps the rest of the register: 0x8010 becomes 0x10.
  f.msrs[0xc0010015] = 0x8000 | 0x10;
  // Plays the hardware: the features appear in leaf 1 only after the write, so the check passes
  // only if it reads the leaf again.
  f.msr_written = [&f](u32 msr, u64 value) {
    if (msr == 0xc0010015 && !(value & 0x8000)) f.cpuid_leaves[{1, 0}].edx |= SSE | SSE2;
  };
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(f.msrs[0xc0010015], 0x10u);
}

TEST_F(cpu_check, amd_without_sse_after_the_repair_still_fails) {
  processor("AuthenticAMD", 15, 0, LEAF1_EDX_X86_64 & ~SSE2, LONG_MODE);
  EXPECT_EQ(check(-1), "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
}

TEST_F(cpu_check, via_enables_cx8_from_model_6_on) {
  processor("CentaurHauls", 6, 6, LEAF1_EDX_X86_64 & ~CX8, LONG_MODE);
  EXPECT_EQ(check(0), "");
  // Bits 1 and 7. Unlike the AMD test, this one does not add the missing feature to the leaf after
  // the write.
  EXPECT_EQ(host::fake().msrs[0x1107], 0x82u);
}

TEST_F(cpu_check, transmeta_reads_its_features_with_the_cpuid_mask_opened) {
  processor("GenuineTMx86", 6, 0, LEAF1_EDX_X86_64 & ~SSE2, LONG_MODE);
  auto &f = host::fake();
  f.msrs[0x80860004] = 0x1234567800000000ull | 0x7fff;
  // Leaf 1 shows the features only while the low half is all ones, and none once the old mask is
  // back, so the leaf must be read between the two writes.
  f.msr_written = [&f](u32 msr, u64 value) {
    if (msr == 0x80860004) f.cpuid_leaves[{1, 0}].edx = (value & 0xffffffff) == 0xffffffff ? LEAF1_EDX_X86_64 : 0;
  };
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(f.msrs[0x80860004], 0x1234567800007fffull);  // put back as it was
}

}  // namespace
}  // namespace setup_test
