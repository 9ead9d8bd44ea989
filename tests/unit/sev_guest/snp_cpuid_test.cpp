// CPUID answers from the SNP CPUID table: which entry answers, and what the
// hypervisor and the guest's own settings add.
#include <array>
#include <map>

#include "sev_guest.h"

namespace boot::test {
namespace {

using entry = cc::cpuid_entry;
using regs = std::array<u32, 4>;
using leaf_sub = std::pair<u32, u32>;

// The hypervisor behind the callback: fixed answers, every question noted.
struct hypervisor {
  // The values tell apart what is taken from the hypervisor and what is not. Leaf 1 carries the
  // APIC ID 0x97 in the top byte of EBX and the APIC flag, bit 9, in EDX; its EAX and ECX turn up
  // in no expected answer.
  std::map<leaf_sub, regs> answers{{{1, 0}, {0xa1a1a1a1, 0x97000000, 0xc1c1c1c1, 0x00000200}},
                                   {{0xb, 0}, {0xb0, 0xb1, 0xb2, 0x77}},
                                   {{0x8000001e, 0}, {0x1e1e, 0x1e2e, 0x1e3e, 0x1e4e}}};
  // Kept in call order with repeats, so an extra or needless question fails the comparison.
  std::vector<leaf_sub> asked;
  static void call(void *context, cpuid_request *r) {
    auto *hv = static_cast<hypervisor *>(context);
    hv->asked.push_back({r->leaf, r->subleaf});
    // The count comes first because operator[] on its own would insert the missing key. An
    // unlisted leaf gets zeros, but the question is already noted.
    regs a = hv->answers.count({r->leaf, r->subleaf}) ? hv->answers[{r->leaf, r->subleaf}] : regs{};
    r->eax = a[0], r->ebx = a[1], r->ecx = a[2], r->edx = a[3];
  }
};

// CR4 bits that CPUID mirrors: OSXSAVE shows as leaf 1 ECX bit 27, PKE as leaf 7 ECX bit 4.
constexpr u64 OSXSAVE = 1ull << 18, PKE = 1ull << 22;

struct lookup_case {
  const char *name;
  // Fields run leaf, subleaf, XCR0, XSS, then EAX to EDX. A second entry for leaf 0 or 0x80000000
  // has to override the maximum given earlier, whereas for ordinary leaves the first match
  // answers.
  std::vector<entry> entries;  // besides the three maxima
  u32 leaf, subleaf;
  u64 cr4;
  u64 xcr0, xss;
  int result;
  // Compared on failure too: a size that cannot be computed leaves the table's EBX in place.
  regs answer;
  // Empty means that the table has to answer without the hypervisor.
  std::vector<leaf_sub> asked;
};

// The table's highest leaves: standard 0x10, hypervisor 0x40000002,
// extended 0x80000008.
const std::vector<entry> maxima = {{0, 0, 0, 0, 0x10, 0, 0, 0},
                                   {0x40000000, 0, 0, 0, 0x40000002, 0, 0, 0},
                                   {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0}};

// The XSAVE sizes start from 0x240, the legacy area and header. In the standard format component 2
// ends at its offset plus size, 0x240 + 0x100 = 0x340, which replaces the table's 0x999. The
// compacted format adds sizes up: 0x240 + 0x100 + 0x10 = 0x350 when XSAVES (EAX bit 3) brings in
// supervisor component 11, and 0x340 with XSAVEC (bit 1) alone. For leaf 0x8000001e just the low
// bytes of EBX and ECX are replaced, so 0x0105 becomes 0x012e.
const lookup_case lookups[] = {
    {"the first of two entries answers",
     {{0x80000001, 0, 0, 0, 1, 2, 3, 4}, {0x80000001, 0, 0, 0, 5, 6, 7, 8}}, 0x80000001, 0, 0, 1, 0, 0, {1, 2, 3, 4}, {}},
    {"a leaf without subleaves ignores the subleaf",
     {{0x80000001, 0, 0, 0, 1, 2, 3, 4}}, 0x80000001, 5, 0, 1, 0, 0, {1, 2, 3, 4}, {}},
    {"an indexed leaf matches its subleaf",
     {{7, 0, 0, 0, 1, 2, 0x10, 4}, {7, 1, 0, 0, 5, 6, 0x17, 8}}, 7, 1, PKE, 1, 0, 0, {5, 6, 0x17, 8}, {}},
    {"OSPKE follows CR4.PKE: cleared", {{7, 0, 0, 0, 1, 2, 0x13, 4}}, 7, 0, 0, 1, 0, 0, {1, 2, 0x03, 4}, {}},
    {"OSPKE follows CR4.PKE: set", {{7, 0, 0, 0, 1, 2, 0x03, 4}}, 7, 0, PKE, 1, 0, 0, {1, 2, 0x13, 4}, {}},
    {"a missing leaf inside the extended range", {}, 0x80000007, 0, 0, 1, 0, 0, {0, 0, 0, 0}, {}},
    {"a leaf above the extended range gets no fix-up", {}, 0x8000001e, 0, 0, 1, 0, 0, {0, 0, 0, 0}, {}},
    {"a missing leaf inside the hypervisor range", {}, 0x40000001, 0, 0, 1, 0, 0, {0, 0, 0, 0}, {}},
    {"leaf 1 missing: the processor's APIC fields", {}, 1, 0, 0, 1, 0, 0, {0, 0x97000000, 0, 0x200}, {{1, 0}}},
    {"leaf 1 missing, OSXSAVE on", {}, 1, 0, OSXSAVE, 1, 0, 0, {0, 0x97000000, 1u << 27, 0x200}, {{1, 0}}},
    {"leaf 1 missing at the standard maximum", {{0, 0, 0, 0, 1, 0, 0, 0}}, 1, 0, 0, 1, 0, 0, {0, 0x97000000, 0, 0x200},
     {{1, 0}}},
    {"leaf 1 above the standard maximum gets no fix-up", {{0, 0, 0, 0, 0, 0, 0, 0}}, 1, 0, OSXSAVE, 1, 0, 0,
     {0, 0, 0, 0}, {}},
    {"leaf 0x8000001e missing at the extended maximum", {{0x80000000, 0, 0, 0, 0x8000001e, 0, 0, 0}}, 0x8000001e, 0,
     0, 1, 0, 0, {0x1e1e, 0x2e, 0x3e, 0}, {{0x8000001e, 0}}},
    {"leaf 1: the table with the APIC fields replaced",
     {{1, 0, 0, 0, 0x800f12, 0x55020800, 0x7ed8320b, 0x178bfbff}}, 1, 0, 0, 1, 0, 0,
     {0x800f12, 0x97020800, 0x7ed8320b, 0x178bfbff}, {{1, 0}}},
    {"leaf 0xb subleaf 1: the x2APIC ID of subleaf 0",
     {{0xb, 0, 0, 0, 1, 2, 0x100, 9}, {0xb, 1, 0, 0, 4, 8, 0x201, 9}}, 0xb, 1, 0, 1, 0, 0, {4, 8, 0x201, 0x77}, {{0xb, 0}}},
    {"leaf 0x8000001e: the processor's IDs",
     {{0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0}, {0x8000001e, 0, 0, 0, 0x99, 0x0105, 0x0203, 0x44}}, 0x8000001e, 0, 0, 1,
     0, 0, {0x1e1e, 0x012e, 0x023e, 0x44}, {{0x8000001e, 0}}},
    {"XSAVE size, standard format",
     {{0xd, 0, 1, 0, 7, 0x999, 0x340, 0}, {0xd, 2, 0, 0, 0x100, 0x240, 0, 0}}, 0xd, 0, OSXSAVE, 7, 0, 0,
     {7, 0x340, 0x340, 0}, {}},
    {"XSAVE size without a component's entry",
     {{0xd, 0, 1, 0, 7, 0x999, 0x340, 0}}, 0xd, 0, OSXSAVE, 7, 0, -22, {7, 0x999, 0x340, 0}, {}},
    {"XSAVE size with XSAVE off: legacy states only",
     {{0xd, 0, 1, 0, 7, 0x999, 0x340, 0}, {0xd, 2, 0, 0, 0x100, 0x240, 0, 0}}, 0xd, 0, 0, 7, 0, 0,
     {7, 0x240, 0x340, 0}, {}},
    {"XSAVE entries made for other XCR0 values are passed over",
     {{0xd, 0, 7, 0, 0xee, 0xee, 0xee, 0xee}, {0xd, 0, 3, 0, 3, 0x999, 0x240, 0}}, 0xd, 0, OSXSAVE, 3, 0, 0,
     {3, 0x240, 0x240, 0}, {}},
    {"XSAVE entries made for supervisor states are passed over",
     {{0xd, 0, 1, 0x800, 0xee, 0xee, 0xee, 0xee}, {0xd, 0, 1, 0, 1, 0x999, 0x240, 0}}, 0xd, 0, 0, 1, 0, 0,
     {1, 0x240, 0x240, 0}, {}},
    {"compacted format needs XSAVEC or XSAVES",
     {{0xd, 1, 1, 0, 0x1, 0, 0, 0}}, 0xd, 1, OSXSAVE, 1, 0, -22, {1, 0, 0, 0}, {}},
    {"compacted format with supervisor states",
     {{0xd, 1, 1, 0, 0xf, 0, 0, 0}, {0xd, 2, 0, 0, 0x100, 0x240, 0, 0}, {0xd, 11, 0, 0, 0x10, 0, 1, 0}}, 0xd, 1, OSXSAVE, 7,
     1u << 11, 0, {0xf, 0x350, 0, 0}, {}},
    {"compacted format with XSAVES alone",
     {{0xd, 1, 1, 0, 0x8, 0, 0, 0}, {0xd, 2, 0, 0, 0x100, 0x240, 0, 0}, {0xd, 11, 0, 0, 0x10, 0, 1, 0}}, 0xd, 1, OSXSAVE, 7,
     1u << 11, 0, {0x8, 0x350, 0, 0}, {}},
    {"compacted format without XSAVES leaves supervisor states out",
     {{0xd, 1, 1, 0, 0x2, 0, 0, 0}, {0xd, 2, 0, 0, 0x100, 0x240, 0, 0}, {0xd, 11, 0, 0, 0x10, 0, 1, 0}}, 0xd, 1, OSXSAVE, 7,
     1u << 11, 0, {0x2, 0x340, 0, 0}, {}},
    {"component sizes beyond 32 bits",
     {{0xd, 1, 1, 0, 0x2, 0, 0, 0}, {0xd, 2, 0, 0, 0xffffff00, 0, 0, 0}, {0xd, 3, 0, 0, 0x200, 0, 0, 0}}, 0xd, 1,
     OSXSAVE, 0xf, 0, -22, {2, 0, 0, 0}, {}},
};

class CpuidTable : public SevGuest, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(CpuidTable, Lookup) {
  const auto &c = GetParam();
  // A copy, since the maxima are shared by all cases.
  auto entries = maxima;
  entries.insert(entries.end(), c.entries.begin(), c.entries.end());
  snp_cpuid_copy(table(entries));
  // 0x20 is CR4.PAE, which a 64-bit guest has on; the case adds its own bits.
  host::fake().cr4 = 0x20 | c.cr4;
  host::fake().xcrs[0] = c.xcr0;
  // MSR 0xda0 is IA32_XSS, the supervisor half of the state mask whose user half is XCR0.
  host::fake().msrs[0xda0] = c.xss;
  hypervisor hv;
  // The registers start with junk so that an expected zero proves the lookup wrote it.
  cpuid_request req{c.leaf, c.subleaf, 0xdead, 0xdead, 0xdead, 0xdead};
  EXPECT_EQ(snp_cpuid_page_lookup(hypervisor::call, &hv, &req), c.result);
  EXPECT_EQ((regs{req.eax, req.ebx, req.ecx, req.edx}), c.answer);
  EXPECT_EQ(hv.asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Leaves, CpuidTable, ::testing::ValuesIn(lookups), [](const auto &info) {
  std::string n = info.param.name;
  // GoogleTest accepts only letters, digits and underscores here and needs unique names, so two
  // case names must not differ in punctuation alone.
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// No table is copied first, so the test depends on the fixture starting without one. The result
// must differ from that of a leaf missing in a present table, which succeeds with zeros.
TEST_F(SevGuest, WithoutATableEveryLeafIsNotSupported) {
  hypervisor hv;
  // Leaf 1 matters most: with a table present its APIC fields would send a question to the
  // hypervisor.
  for (u32 leaf : {0u, 1u, 0x80000000u}) {
    cpuid_request req{leaf, 0, 0, 0, 0, 0};
    EXPECT_EQ(snp_cpuid_page_lookup(hypervisor::call, &hv, &req), -95);
  }
  EXPECT_TRUE(hv.asked.empty());
}

}  // namespace
}  // namespace boot::test
