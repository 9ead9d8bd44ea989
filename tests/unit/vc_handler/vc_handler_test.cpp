// The #VC handlers against the simulated SEV platform: frames whose RIP
// points at the real bytes of the intercepted instruction, what the
// hypervisor is asked, what the interrupted code gets back, and every way
// the guest is ended.
#include <numeric>

#include "case_name.h"
#include "cc/ghcb_layout.h"
#include "vc_guest.h"

namespace boot::test {
namespace {

using reason = std::optional<std::pair<u32, u32>>;
// A reason is the pair the guest gives when it asks to be terminated; std::nullopt means the
// handler returned instead. {0, 0} is the general answer to an exception the handler can't or
// won't emulate, so a different pair in a test shows that another path ended the guest.
const reason unhandled = std::pair{0u, 0u};

// IOIO exit information 1, field by field.
constexpr u64 IN = 1, STR = 1 << 2, REP = 1 << 3, D8 = 0x10, D16 = 0x20, D32 = 0x40, A32 = 0x100, A64 = 0x200;
// The segment field holds 3 for DS, the source of OUTS. INS stores through ES, whose number is 0,
// so the expected values for string input carry no segment bits.
constexpr u64 DS = 3 << 10;
// The port sits in bits 16 and up: port(0x3f8) is 0x3f80000, which leaves the low half free for
// the flags above.
constexpr u64 port(u64 p) { return p << 16; }

constexpr u64 RFLAGS_DF = 1 << 10;

// Each test starts from a fresh SEV-ES guest with no CPUID table and no GHCB in use yet. Tests
// that need another configuration call guest() again, which rebuilds the globals and the page
// tables.
struct VcHandler : VcGuest {
  void SetUp() override {
    VcGuest::SetUp();
    guest();
  }
  // Calls the handler directly on the shared frame, so a test sets registers through at() before
  // the call and reads the results from the same frame after it. Registers a test doesn't set keep
  // what the previous exception left in them.
  void vc(u64 exit_code) { vc_boot_handler(&frame, exit_code); }
  // Gives std::nullopt when the handler returns, so comparing with a reason also fails if the
  // guest was allowed to go on.
  reason vc_ends(u64 exit_code) {
    return termination_of([&] { vc(exit_code); });
  }
  // Each GHCB page as the guest handed it over.
  std::vector<std::vector<u8>> requests;
  // A GHCB MSR value with its low 12 bits clear is a page address; MSR protocol requests carry a
  // code there and are skipped. The page is copied at the moment of the write, because the
  // hypervisor's answer goes into the same page and would overwrite the request. Install the hook
  // before the exception that is to be recorded.
  void keep_requests() {
    host::fake().msr_written = [this](u32 msr, u64 value) {
      auto *page = reinterpret_cast<const u8 *>(value);
      if (msr == cc::MSR_GHCB && !(value & 0xfff)) requests.emplace_back(page, page + 0x1000);
    };
  }
  // Clears the top-level entry, so the whole 512 GiB slot around the page goes, not just the 4
  // KiB. These tables are plain data that the handler walks; the host can still touch the page. A
  // later guest() maps it again.
  void unmap_ghcb_page() {
    u64 va = reinterpret_cast<u64>(boot_ghcb_page);
    reinterpret_cast<u64 *>(top_level_table)[(va >> 39) & 511] = 0;
  }
  // Copies the bytes out, since a vector of u8 promises no alignment for T and must not be read
  // through a T pointer.
  template <class T>
  static T field(const std::vector<u8> &page, size_t off) {
    T v;
    std::memcpy(&v, page.data() + off, sizeof v);
    return v;
  }
  // The bitmap has one bit for each 8 bytes of the page. Offset 0x208 is quadword 65, which is bit
  // 1 of bitmap byte 8. The shift binds before the &, so the result is that one bit.
  static bool valid(const std::vector<u8> &page, size_t off) {
    return page[cc::GHCB_VALID_BITMAP + off / 64] >> (off / 8 % 8) & 1;
  }
};

// One instruction and its traces at three places: info1 is what the hypervisor is asked, access is
// what reaches the port, and rax_after is what the interrupted code sees. The value in access is
// already cut to the operand size.
struct io_case {
  const char *name;
  std::vector<u8> bytes;
  u64 rax, rdx;
  u64 info1;
  host::port_access access;
  u64 rax_after;
};

// The simulated port answers 0xa5a5a555, so a byte read gives 0x55 and a word read 0xa555. Byte
// and word results are merged into the old RAX (0x1100 becomes 0x1155), while a 32-bit result
// clears the upper half, as the processor does. The immediate forms take the port from the
// instruction: e4 71 reads port 0x71 although DX holds 0xffff.
const io_case io_cases[] = {
    {"ec IN AL DX keeps the upper bits", {0xec}, ~0ull, 0x3fd, port(0x3fd) | IN | D8 | A64,
     {host::port_access::in, 1, 0x3fd, 0x55}, 0xffffffffffffff55},
    {"66 ed IN AX DX keeps the upper bits", {0x66, 0xed}, ~0ull, 0x60, port(0x60) | IN | D16 | A64,
     {host::port_access::in, 2, 0x60, 0xa555}, 0xffffffffffffa555},
    {"ed IN EAX DX clears the upper half", {0xed}, ~0ull, 0xcfc, port(0xcfc) | IN | D32 | A64,
     {host::port_access::in, 4, 0xcfc, 0xa5a5a555}, 0xa5a5a555},
    {"e4 71 IN AL imm8", {0xe4, 0x71}, 0x1100, 0xffff, port(0x71) | IN | D8 | A64,
     {host::port_access::in, 1, 0x71, 0x55}, 0x1155},
    {"66 e5 80 IN AX imm8", {0x66, 0xe5, 0x80}, 0, 0, port(0x80) | IN | D16 | A64,
     {host::port_access::in, 2, 0x80, 0xa555}, 0xa555},
    {"e6 80 OUT imm8 AL", {0xe6, 0x80}, 0x1241, 0, port(0x80) | D8 | A64, {host::port_access::out, 1, 0x80, 0x41},
     0x1241},
    {"e7 70 OUT imm8 EAX", {0xe7, 0x70}, 0xffffffff12345678, 0, port(0x70) | D32 | A64,
     {host::port_access::out, 4, 0x70, 0x12345678}, 0xffffffff12345678},
    {"ee OUT DX AL", {0xee}, 0x41, 0x3f8, port(0x3f8) | D8 | A64, {host::port_access::out, 1, 0x3f8, 0x41}, 0x41},
    {"66 ef OUT DX AX", {0x66, 0xef}, 0x1234abcd, 0x1ce, port(0x1ce) | D16 | A64,
     {host::port_access::out, 2, 0x1ce, 0xabcd}, 0x1234abcd},
    {"ef OUT DX EAX", {0xef}, 0x87654321, 0xcf8, port(0xcf8) | D32 | A64, {host::port_access::out, 4, 0xcf8, 0x87654321},
     0x87654321},
    {"the port is DX low 16 bits", {0xee}, 0x41, 0xabcd000003f8, port(0x3f8) | D8 | A64,
     {host::port_access::out, 1, 0x3f8, 0x41}, 0x41},
    {"67 ec a 32 bit address size", {0x67, 0xec}, 0, 0x3fd, port(0x3fd) | IN | D8 | A32,
     {host::port_access::in, 1, 0x3fd, 0x55}, 0x55},
    {"f3 ec a repeat prefix only sets its bit", {0xf3, 0xec}, 0, 0x3fd, port(0x3fd) | IN | REP | D8 | A64,
     {host::port_access::in, 1, 0x3fd, 0x55}, 0x55},
};

class PortIo : public VcHandler, public ::testing::WithParamInterface<io_case> {};

TEST_P(PortIo, OneExitWithTheInformationAsBuilt) {
  const auto &c = GetParam();
  host::fake().port_in = [](u16, u8) { return 0xa5a5a555u; };
  exception_frame &f = at(c.bytes);
  f.rax = c.rax;
  f.rdx = c.rdx;
  // A marker that must survive. It matters most for f3 ec, where the repeat prefix sets REP in the
  // exit information but must not make the handler count RCX down.
  f.rcx = 0x1234;
  keep_requests();
  vc(cc::EXIT_IOIO);
  EXPECT_EQ(page_exits(), std::vector<u64>{c.info1});
  // OUT hands over the operand's bits and no more of RAX; IN asks with 0.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(valid(requests[0], cc::GHCB_RAX));
  // For 66 ef with RAX 0x1234abcd the page must hold 0xabcd: the upper bits are guest data that
  // the hypervisor has no need to see.
  EXPECT_EQ(field<u64>(requests[0], cc::GHCB_RAX), c.access.kind == host::port_access::out ? u64{c.access.value} : 0u);
  EXPECT_EQ(host::fake().port_trace, std::vector<host::port_access>{c.access});
  EXPECT_EQ(f.rax, c.rax_after);
  EXPECT_EQ(f.rdx, c.rdx);
  EXPECT_EQ(f.rcx, 0x1234u);
  // RIP must move past prefixes and immediates too: 66 e5 80 is three bytes long. One byte short
  // and the guest would run the immediate as an instruction.
  EXPECT_EQ(advanced(), c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Instructions, PortIo, ::testing::ValuesIn(io_cases), case_name<io_case>);

// A string instruction moves at most one shared buffer (2032 bytes) per
// exception and stays in place until RCX is used up.
TEST_F(VcHandler, RepOutsbGoesInChunksOfTheSharedBuffer) {
  std::vector<u8> data(5000);
  // The bytes count up and wrap at 256. As 2032 is not a multiple of 256, the second chunk starts
  // at 240 rather than 0, so a chunk sent twice or from the wrong place shows up in the comparison
  // below.
  std::iota(data.begin(), data.end(), 0);
  exception_frame &f = at({0xf3, 0x6e});
  f.rsi = reinterpret_cast<u64>(data.data());
  f.rcx = 5000;
  f.rdx = 0x3f8;
  struct step {
    u64 rcx, sent, advanced;
  };
  // 5000 - 2032 = 2968, 2968 - 2032 = 936, and the last call sends those 936. RIP stays on the
  // instruction for the first two calls, so the processor would raise the exception again; it
  // moves by 2 once RCX is 0.
  for (auto s : {step{2968, 2032, 0}, step{936, 4064, 0}, step{0, 5000, 2}}) {
    vc(cc::EXIT_IOIO);
    EXPECT_EQ(f.rcx, s.rcx);
    EXPECT_EQ(f.rsi, reinterpret_cast<u64>(data.data()) + s.sent);
    EXPECT_EQ(host::fake().port_trace.size(), s.sent);
    EXPECT_EQ(advanced(), s.advanced);
  }
  // The three exits look the same: exit information 1 describes the instruction, not how many
  // elements are moved.
  EXPECT_EQ(page_exits(), std::vector<u64>(3, port(0x3f8) | STR | REP | D8 | A64 | DS));
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(host::fake().port_trace[i].value, data[i]) << i;
}

TEST_F(VcHandler, RepInsdWithTheDirectionFlagStoresDownwards) {
  u32 words[4] = {};
  u32 next = 0x1000;
  host::fake().port_in = [&](u16, u8) { return next++; };
  exception_frame &f = at({0xf3, 0x6d});
  // The start is the third element, with words[3] above it left as a guard: a handler that ignored
  // the direction flag would write there.
  f.rdi = reinterpret_cast<u64>(&words[2]);
  f.rcx = 3;
  f.rdx = 0x1f0;
  f.rflags = RFLAGS_DF | 2;
  vc(cc::EXIT_IOIO);
  EXPECT_EQ(words[2], 0x1000u);
  EXPECT_EQ(words[1], 0x1001u);
  EXPECT_EQ(words[0], 0x1002u);
  EXPECT_EQ(words[3], 0u);
  // Three elements of 4 bytes leave RDI one element below words[0]. The sum is done on integers
  // because a pointer before the array would not be valid.
  EXPECT_EQ(f.rdi, reinterpret_cast<u64>(&words[2]) - 12);
  EXPECT_EQ(f.rcx, 0u);
  EXPECT_EQ(advanced(), 2u);
  EXPECT_EQ(page_exits(), std::vector<u64>{port(0x1f0) | IN | STR | REP | D32 | A64});
}

TEST_F(VcHandler, StringFormsWithoutRepeatMoveOneElement) {
  u16 words[2] = {0xbeef, 0xcafe};
  exception_frame &f = at({0x66, 0x6f});
  f.rsi = reinterpret_cast<u64>(words);
  // Without a repeat prefix RCX is not a count, so 77 must neither set the number of elements nor
  // change.
  f.rcx = 77;
  f.rdx = 0x1ce;
  vc(cc::EXIT_IOIO);
  EXPECT_EQ(host::fake().port_trace, (std::vector<host::port_access>{{host::port_access::out, 2, 0x1ce, 0xbeef}}));
  EXPECT_EQ(f.rcx, 77u);
  EXPECT_EQ(f.rsi, reinterpret_cast<u64>(&words[1]));
  EXPECT_EQ(advanced(), 2u);
  EXPECT_EQ(page_exits(), std::vector<u64>{port(0x1ce) | STR | D16 | A64 | DS});
}

// A count of 2^32 has a low half of 0: the whole RCX decides, so each
// exception moves a full buffer and the instruction finishes.
TEST_F(VcHandler, ARepeatCountBeyondThirtyTwoBitsMovesFullBuffers) {
  // Exactly one shared buffer long, as a single call must not read beyond 2032 bytes however large
  // the count is.
  std::vector<u8> data(2032, 0x5a);
  exception_frame &f = at({0xf3, 0x6e});
  f.rsi = reinterpret_cast<u64>(data.data());
  f.rcx = 1ull << 32;
  f.rdx = 0x80;
  vc(cc::EXIT_IOIO);
  EXPECT_EQ(host::fake().port_trace.size(), 2032u);
  EXPECT_EQ(f.rcx, (1ull << 32) - 2032);
  EXPECT_EQ(advanced(), 0u);
}

TEST_F(VcHandler, CpuidAskedOfTheHypervisorWithoutATable) {
  hv->set_cpuid(1, 0, {0x806f8, 0x12000800, 0x7ffafbff, 0x178bfbff});
  keep_requests();
  exception_frame &f = at({0x0f, 0xa2});
  f.rax = 0xdead000000000001;  // the processor looks at EAX only
  f.rcx = 0;
  vc(cc::EXIT_CPUID);
  EXPECT_EQ(f.rax, 0x806f8u);
  EXPECT_EQ(f.rbx, 0x12000800u);
  EXPECT_EQ(f.rcx, 0x7ffafbffu);
  EXPECT_EQ(f.rdx, 0x178bfbffu);
  EXPECT_EQ(advanced(), 2u);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(valid(requests[0], cc::GHCB_XCR0));
  // XCR0 can't be read while CR4.OSXSAVE is clear, so the request carries 1, the x87 state alone,
  // which is the register's reset value.
  EXPECT_EQ(field<u64>(requests[0], cc::GHCB_XCR0), 1u) << "CR4.OSXSAVE clear";
}

// XCR0 as the guest enabled it, and XSS for the supervisor states' size
// when the processor has shadow stacks.
TEST_F(VcHandler, CpuidCarriesXcr0AndForLeafDOneXss) {
  struct xsave_case {
    const char *name;
    u32 leaf, subleaf;
    bool osxsave, shadow_stacks;
    u64 xcr0;
    bool xss;
  };
  // The last case has XCR0 set to 7 but OSXSAVE clear, so 1 is expected. It also has shadow stacks
  // yet expects no XSS, since that belongs to leaf 0xd subleaf 1.
  for (auto c : {xsave_case{"OSXSAVE", 0xd, 0, true, true, 7, false},
                 xsave_case{"leaf 0xd subleaf 1 with shadow stacks", 0xd, 1, true, true, 7, true},
                 xsave_case{"leaf 0xd subleaf 1 without", 0xd, 1, true, false, 7, false},
                 xsave_case{"another leaf", 7, 1, false, true, 1, false}}) {
    SCOPED_TRACE(c.name);
    requests.clear();
    keep_requests();
    host::fake().cr4 = c.osxsave ? 1u << 18 : 0;
    host::fake().xcrs[0] = 7;
    // Set in each case, so a missing XSS in the request comes from the handler's choice and not
    // from an empty register.
    host::fake().msrs[cc::MSR_XSS] = 0x1800;
    // Overwrites what guest() probed, so this bit alone decides whether the handler sees shadow
    // stacks.
    cpu_capabilities.capability_words[16] = c.shadow_stacks ? 1u << 7 : 0;
    exception_frame &f = at({0x0f, 0xa2});
    f.rax = c.leaf;
    f.rcx = c.subleaf;
    vc(cc::EXIT_CPUID);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(field<u64>(requests[0], cc::GHCB_XCR0), c.xcr0);
    EXPECT_EQ(valid(requests[0], cc::GHCB_XSS), c.xss);
    if (c.xss) { EXPECT_EQ(field<u64>(requests[0], cc::GHCB_XSS), 0x1800u); }
  }
}

// Each exception starts with a page whose valid bits are its own: nothing
// that an earlier answer marked can pass for part of this one.
TEST_F(VcHandler, EachRequestCarriesOnlyItsOwnValidBits) {
  hv->set_cpuid(1, 0, {0x806f8, 0x12000800, 0x7ffafbff, 0x178bfbff});
  keep_requests();
  at({0x0f, 0xa2}).rax = 1;
  vc(cc::EXIT_CPUID);
  // Only RIP changes here; RDX still holds the CPUID answer, so the port is 0xfbff. The test looks
  // at the valid bits and doesn't depend on the port.
  at({0xee});
  vc(cc::EXIT_IOIO);
  ASSERT_EQ(requests.size(), 2u);
  // The earlier CPUID request or its answer marked these four, and an OUT uses none of them. A
  // page that was not cleared between exceptions would still show them.
  for (size_t off : {cc::GHCB_RBX, cc::GHCB_RCX, cc::GHCB_RDX, cc::GHCB_XCR0})
    EXPECT_FALSE(valid(requests[1], off)) << std::hex << off;
  for (size_t off : {cc::GHCB_RAX, cc::GHCB_SW_EXITCODE, cc::GHCB_SW_EXITINFO1, cc::GHCB_SW_EXITINFO2})
    EXPECT_TRUE(valid(requests[1], off)) << std::hex << off;
}

// Replaces the SEV-ES guest of the base fixture by an SEV-SNP one with a CPUID table. Each row
// gives leaf, subleaf, XCR0 and XSS, then EAX, EBX, ECX and EDX.
struct CpuidTable : VcHandler {
  void SetUp() override {
    VcHandler::SetUp();
    guest(snp());
    snp_cpuid_copy(table({{0, 0, 0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65},
                          {1, 0, 0, 0, 0xa00f11, 0x00000800, 0x7ef8320b, 0x178bfbff},
                          {0xd, 0, 1, 0, 0x7, 0x240, 0x340, 0},
                          {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0}}));
    // The hypervisor's leaf 1 is zero apart from the APIC identifier and one EDX bit, so a
    // register wrongly taken from it instead of the table would stand out.
    hv->set_cpuid(1, 0, {0, 0x05000000, 0, 1u << 9});
  }
};

TEST_F(CpuidTable, AnswersFromTheTableAskingOnlyForWhatVaries) {
  exception_frame &f = at({0x0f, 0xa2});
  f.rax = 0;
  vc(cc::EXIT_CPUID);
  EXPECT_EQ(f.rbx, 0x68747541u);
  EXPECT_TRUE(page_exits().empty()) << "leaf 0 is the table's alone";

  at({0x0f, 0xa2}).rax = 1;
  f.rcx = 0;
  vc(cc::EXIT_CPUID);
  EXPECT_EQ(f.rax, 0xa00f11u);
  // The table's 0x00000800 with the hypervisor's top byte 0x05 gives 0x05000800.
  EXPECT_EQ(f.rbx, 0x05000800u) << "the APIC identifier from the hypervisor";
  EXPECT_EQ(f.rdx, 0x178bfbffu);
  EXPECT_EQ(page_exits(), std::vector<u64>{0});
}

TEST_F(CpuidTable, FailuresEndTheGuest) {
  // XCR0 enables a state the table has no size for: the lookup fails.
  host::fake().cr4 = 1u << 18;
  // 7 adds state component 2, and the table has a row for leaf 0xd subleaf 0 but none for subleaf
  // 2. CR4.OSXSAVE has to be set as well, or XCR0 would count as 1 and the lookup would not meet
  // the gap.
  host::fake().xcrs[0] = 7;
  at({0x0f, 0xa2}).rax = 0xd;
  EXPECT_EQ(vc_ends(cc::EXIT_CPUID), unhandled);

  // A hypervisor that leaves out a register when the table asks it.
  hv->faults.page_answer = [](u8 *page) { page[cc::GHCB_VALID_BITMAP + cc::GHCB_RBX / 64] &= ~(1 << (cc::GHCB_RBX / 8 % 8)); };
  at({0x0f, 0xa2}).rax = 1;
  // A different pair from the one above: a bad hypervisor answer during a table lookup has its own
  // reason and isn't folded into the general one.
  EXPECT_EQ(vc_ends(cc::EXIT_CPUID), (std::pair{1u, 5u}));
}

TEST_F(VcHandler, TimestampReads) {
  host::fake().tsc = 0x1122334455667788;
  hv->tsc_aux = 7;
  exception_frame &f = at({0x0f, 0x31});
  vc(cc::EXIT_RDTSC);
  // The 64-bit counter is split as RDTSC does it: the low half 0x55667788 in EAX, the high half
  // 0x11223344 in EDX.
  EXPECT_EQ(f.rax, 0x55667788u);
  EXPECT_EQ(f.rdx, 0x11223344u);
  EXPECT_EQ(advanced(), 2u);

  at({0x0f, 0x01, 0xf9});
  f.rcx = 0;
  vc(cc::EXIT_RDTSCP);
  EXPECT_EQ(f.rcx, 7u);
  EXPECT_EQ(advanced(), 3u);
  EXPECT_EQ(page_exits(), (std::vector<u64>{0, 0}));
}

// The processor's CPUID, RDTSC and RDTSCP write 32-bit results that clear
// the upper halves; a hypervisor's litter there reaches no register.
TEST_F(VcHandler, AnswersAreZeroExtendedAsTheProcessorsAre) {
  host::fake().tsc = 0x1122334455667788;
  hv->tsc_aux = 7;
  hv->set_cpuid(1, 0, {0x806f8, 0x12000800, 0x7ffafbff, 0x178bfbff});
  // Byte 4 of a little-endian quadword is the lowest byte of its upper half, so an EAX of 0x806f8
  // arrives as 0xee000806f8 and must be cut back to 0x806f8.
  hv->faults.page_answer = [](u8 *page) {
    for (size_t off : {cc::GHCB_RAX, cc::GHCB_RBX, cc::GHCB_RCX, cc::GHCB_RDX}) page[off + 4] = 0xee;
  };
  // The register fields are the values expected afterwards. ~0 marks a register the instruction
  // doesn't write, which must come through whole.
  struct answer_case {
    const char *name;
    u64 exit_code;
    std::vector<u8> bytes;
    u64 rax, rbx, rcx, rdx;
  };
  for (const auto &c : {answer_case{"RDTSC", cc::EXIT_RDTSC, {0x0f, 0x31}, 0x55667788, ~0ull, ~0ull, 0x11223344},
                        answer_case{"RDTSCP", cc::EXIT_RDTSCP, {0x0f, 0x01, 0xf9}, 0x55667788, ~0ull, 7, 0x11223344},
                        answer_case{"CPUID", cc::EXIT_CPUID, {0x0f, 0xa2}, 0x806f8, 0x12000800, 0x7ffafbff,
                                    0x178bfbff}}) {
    SCOPED_TRACE(c.name);
    exception_frame &f = at(c.bytes);
    f.rax = 1;
    f.rcx = 0;
    f.rbx = f.rdx = ~0ull;
    // CPUID needs RCX as the subleaf, so it stays 0 there. For the timestamp reads it starts as
    // all ones: RDTSC must leave it alone, and RDTSCP must replace all 64 bits by 7.
    if (c.exit_code != cc::EXIT_CPUID) f.rcx = ~0ull;
    vc(c.exit_code);
    EXPECT_EQ(f.rax, c.rax);
    EXPECT_EQ(f.rbx, c.rbx);
    EXPECT_EQ(f.rcx, c.rcx);
    EXPECT_EQ(f.rdx, c.rdx);
    EXPECT_EQ(advanced(), c.bytes.size());
  }
}

struct refusal_case {
  const char *name;
  u64 exit_code;
  std::vector<u8> bytes;
};

// The exit code comes from outside the guest, so it must agree with the bytes at RIP. 0x7c shows
// the opposite case: 0f 32 is a real RDMSR, but this exit isn't emulated. In the last row 15
// prefixes use up the longest instruction x86 allows, so the 0xec is out of reach.
const refusal_case refusal_cases[] = {
    {"CPUID exit at RDTSC", cc::EXIT_CPUID, {0x0f, 0x31}},
    {"RDTSC exit at CPUID", cc::EXIT_RDTSC, {0x0f, 0xa2}},
    {"RDTSCP exit at RDTSC", cc::EXIT_RDTSCP, {0x0f, 0x31}},
    {"RDTSCP exit at another 0f 01 instruction", cc::EXIT_RDTSCP, {0x0f, 0x01, 0xf8}},
    {"IOIO exit at a NOP", cc::EXIT_IOIO, {0x90}},
    {"IOIO exit at CPUID", cc::EXIT_IOIO, {0x0f, 0xa2}},
    {"the first exception exit code", 0x40, {0xec}},
    {"the last exception exit code", 0x5f, {0xec}},
    {"an exit that is not emulated", 0x7c, {0x0f, 0x32}},
    {"bytes that end before the instruction", cc::EXIT_IOIO,
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xec}},
};

class Refusals : public VcHandler, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusals, EndTheGuestWithoutAskingTheHypervisor) {
  const auto &c = GetParam();
  at(c.bytes);
  EXPECT_EQ(vc_ends(c.exit_code), unhandled);
  // The refusal comes before any request through the page, so the hypervisor learns nothing of the
  // registers.
  EXPECT_TRUE(page_exits().empty());
  EXPECT_TRUE(host::fake().port_trace.empty());
}

INSTANTIATE_TEST_SUITE_P(Mismatches, Refusals, ::testing::ValuesIn(refusal_cases), case_name<refusal_case>);

// What the hypervisor requests can end the guest too: a failed request, an
// exception it reports, a register it leaves out; so can a timestamp read
// when the guest's TSC is its own.
TEST_F(VcHandler, AnswersThatEndTheGuest) {
  struct answer_case {
    const char *name;
    u64 exit_code;
    std::vector<u8> bytes;
    std::function<void(u8 *)> answer;
  };
  // The inner function captures off by value, because it runs long after this call has returned.
  auto clear_valid = [](size_t off) {
    return [off](u8 *page) { page[cc::GHCB_VALID_BITMAP + off / 64] &= ~(1 << (off / 8 % 8)); };
  };
  auto exit_info = [](u64 info1, u64 info2) {
    return [info1, info2](u8 *page) {
      std::memcpy(page + cc::GHCB_SW_EXITINFO1, &info1, 8);
      std::memcpy(page + cc::GHCB_SW_EXITINFO2, &info2, 8);
    };
  };
  // The reported exceptions use the event injection layout: 0x80000b0d has the valid bit 31, type
  // 3, the error code flag in bit 11 and vector 13, with error code 0x10 in the upper half.
  // 0x80000306 is vector 6 without an error code. Both end the guest here rather than being passed
  // on to it.
  const answer_case cases[] = {
      {"request failed", cc::EXIT_IOIO, {0xec}, exit_info(2, 2)},
      {"#GP reported", cc::EXIT_IOIO, {0xec}, exit_info(1, 0x80000b0d | 0x10ull << 32)},
      {"#UD reported", cc::EXIT_CPUID, {0x0f, 0xa2}, exit_info(1, 0x80000306)},
      {"IN without RAX", cc::EXIT_IOIO, {0xec}, clear_valid(cc::GHCB_RAX)},
      {"CPUID without RDX", cc::EXIT_CPUID, {0x0f, 0xa2}, clear_valid(cc::GHCB_RDX)},
      {"RDTSC without RDX", cc::EXIT_RDTSC, {0x0f, 0x31}, clear_valid(cc::GHCB_RDX)},
      {"RDTSCP without RCX", cc::EXIT_RDTSCP, {0x0f, 0x01, 0xf9}, clear_valid(cc::GHCB_RCX)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hv->faults.page_answer = c.answer;
    u64 rax = at(c.bytes).rax = 0x77;
    EXPECT_EQ(vc_ends(c.exit_code), unhandled);
    // The frame must be as it was: no part of a rejected answer reaches a register, and RIP stays
    // on the instruction.
    EXPECT_EQ(frame.rax, rax);
    EXPECT_EQ(advanced(), 0u);
  }

  // Status bit 11 is Secure TSC. The new guest also brings an empty log, which the check after the
  // loop needs, as the cases above did reach the hypervisor.
  guest({.es = true, .more_status_bits = 1u << 11});
  for (auto [exit_code, bytes] : {std::pair{cc::EXIT_RDTSC, std::vector<u8>{0x0f, 0x31}},
                                  std::pair{cc::EXIT_RDTSCP, std::vector<u8>{0x0f, 0x01, 0xf9}}}) {
    at(bytes);
    EXPECT_EQ(vc_ends(exit_code), unhandled) << "Secure TSC";
  }
  EXPECT_TRUE(page_exits().empty());
}

// The first #VC makes the page the GHCB: shared (in SEV-SNP through the RMP)
// and registered; the hand-off makes it private again and unmaps it.
TEST_F(VcHandler, TheGhcbPageFromFirstUseToTearDown) {
  for (bool snp_guest : {false, true}) {
    SCOPED_TRACE(snp_guest ? "SEV-SNP" : "SEV-ES");
    guest(snp_guest ? snp() : cc::sev_config{.es = true});
    // The tear-down stops the guest if the processor has no RDRAND, so the capability is given by
    // hand after guest() has cleared it.
    cpu_capabilities.capability_words[4] |= 1u << 30;  // RDRAND
    u64 page = reinterpret_cast<u64>(boot_ghcb_page);
    EXPECT_TRUE(ghcb_pte() & encryption_mask);
    at({0xee});
    vc(cc::EXIT_IOIO);
    EXPECT_EQ(reinterpret_cast<u64>(boot_ghcb), page);
    EXPECT_FALSE(ghcb_pte() & encryption_mask);
    if (snp_guest) {
      EXPECT_EQ(hv->registered_ghcb, page);
      EXPECT_EQ(hv->rmp.state(page), cc::page_state::shared);
    } else {
      EXPECT_FALSE(hv->registered_ghcb);
    }
    for (u64 a : {page, page + 0xfff}) EXPECT_TRUE(is_ghcb_page(a));
    for (u64 a : {page - 1, page + 0x1000}) EXPECT_FALSE(is_ghcb_page(a));

    ghcb_page_teardown();
    EXPECT_EQ(boot_ghcb, nullptr);
    EXPECT_TRUE(ghcb_pte() & encryption_mask);
    // Both steps must show in one entry: the encryption bit is back and the present bit is gone,
    // so a later stray access faults.
    EXPECT_FALSE(ghcb_pte() & 1) << "not present";
    if (snp_guest) { EXPECT_EQ(hv->rmp.state(page), cc::page_state::private_validated); }
    size_t events = hv->log.size();
    ghcb_page_teardown();
    EXPECT_EQ(hv->log.size(), events) << "nothing to tear down twice";
  }
}

TEST_F(VcHandler, FailuresAroundTheGhcbPage) {
  // The page cannot be made shared (not mapped): the first #VC ends the guest.
  unmap_ghcb_page();
  at({0xee});
  EXPECT_EQ(vc_ends(cc::EXIT_IOIO), unhandled);
  // The pointer stays null after a failed set-up, so nothing can take the page for a working GHCB.
  EXPECT_EQ(boot_ghcb, nullptr);

  guest();
  at({0xee});
  vc(cc::EXIT_IOIO);
  EXPECT_EQ(fatal_stop_message([] { ghcb_page_teardown(); }),
            "RDRAND instruction not supported - no trusted source of randomness available\n");

  guest();
  cpu_capabilities.capability_words[4] |= 1u << 30;
  at({0xee});
  vc(cc::EXIT_IOIO);
  // The order matters: the first exception needs the mapping to share the page, and only then is
  // it removed to make the tear-down fail.
  unmap_ghcb_page();
  EXPECT_EQ(fatal_stop_message([] { ghcb_page_teardown(); }), "Can't map GHCB page encrypted");

  // Encrypted again, the page then cannot be found to be unmapped.
  guest();
  cpu_capabilities.capability_words[4] |= 1u << 30;
  at({0xee});
  vc(cc::EXIT_IOIO);
  // The mapping disappears when the tear-down itself changes the paging, after its first lookup
  // has succeeded, so the second lookup is the one that fails.
  host::fake().paging_changed = [this] { unmap_ghcb_page(); };
  EXPECT_EQ(fatal_stop_message([] { ghcb_page_teardown(); }), "Can't unmap GHCB page");
  // The hook captures this fixture and sits in a global object, so it must not outlive the test.
  host::fake().paging_changed = nullptr;
}

TEST_F(VcHandler, UnsupportedSnpFeaturesAreReportedThroughTheGhcbPage) {
  struct report_case {
    const char *name;
    cc::sev_config config;
    u16 version;
    reason ends;
    u64 detail;
    bool through_page;
  };
  // The detail is the set of unsupported status bits and travels in the GHCB page. Protocol
  // version 1 ends with the same reason but without the page, so its detail is 0.
  const report_case cases[] = {
      {"SEV-ES: nothing to report", {.es = true, .more_status_bits = 1u << 3}, 2, std::nullopt, 0, false},
      {"SNP with supported bits only", {.es = true, .snp = true, .more_status_bits = 1u << 11}, 2, std::nullopt, 0,
       false},
      {"SNP with vTOM", {.es = true, .snp = true, .more_status_bits = 1u << 3}, 2, std::pair{0u, 2u}, 1u << 3, true},
      {"protocol version 1", {.es = true, .snp = true, .more_status_bits = 1u << 3}, 1, std::pair{0u, 2u}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    guest(c.config);
    // Must follow guest(), which sets the version to 2.
    ghcb_protocol_version = c.version;
    EXPECT_EQ(termination_of([] { snp_report_unsupported_and_halt(); }), c.ends);
    if (!c.ends) {
      EXPECT_TRUE(hv->log.empty());
      continue;
    }
    EXPECT_EQ(hv->termination->detail, c.detail);
    EXPECT_EQ(page_exits().size(), c.through_page ? 1u : 0u);
    // No exception came before this, so a set pointer shows that the report itself put the page
    // into use.
    EXPECT_EQ(boot_ghcb != nullptr, c.through_page);
  }
  // A hypervisor that lets the guest run on: it halts by itself.
  guest({.es = true, .snp = true, .more_status_bits = 1u << 3});
  hv->faults.ignore_termination = true;
  EXPECT_THROW(snp_report_unsupported_and_halt(), host::halted);
  EXPECT_EQ(hv->termination->detail, 1u << 3);
}

TEST_F(VcHandler, TheEarlyHandlerAnswersCpuidWithoutAPage) {
  struct early_case {
    const char *name;
    u64 exit_code;
    std::vector<u8> bytes;
    u32 leaf;
    cpu::cpuid_result answer;
    reason ends;
  };
  // SEV needs leaf 0x8000001f, so a highest extended leaf of 0x8000001e ends the guest. In that
  // leaf EAX 0x1 has bit 0 but lacks bit 1, the SEV bit. These checks catch a hypervisor that
  // hides SEV from a guest already running under it.
  const early_case cases[] = {
      {"leaf 1", cc::EXIT_CPUID, {0x0f, 0xa2}, 1, {0x806f8, 0x800, 0x7ffafbff, 0x178bfbff}, std::nullopt},
      {"SEV leaves reported", cc::EXIT_CPUID, {0x0f, 0xa2}, 0x80000000, {0x8000001f, 0, 0, 0}, std::nullopt},
      {"highest extended leaf too low", cc::EXIT_CPUID, {0x0f, 0xa2}, 0x80000000, {0x8000001e, 0, 0, 0}, unhandled},
      {"SEV denied", cc::EXIT_CPUID, {0x0f, 0xa2}, 0x8000001f, {0x1, 51, 0, 0}, unhandled},
      {"not CPUID", cc::EXIT_CPUID, {0x0f, 0x31}, 1, {}, unhandled},
      {"not a CPUID exit", cc::EXIT_IOIO, {0x0f, 0xa2}, 1, {}, unhandled},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    guest();
    hv->set_cpuid(c.leaf, 0, c.answer);
    exception_frame &f = at(c.bytes);
    f.rax = c.leaf;
    f.rcx = 0;
    EXPECT_EQ(termination_of([&] { vc_early_cpuid_handler(&f, c.exit_code); }), c.ends);
    EXPECT_EQ(boot_ghcb, nullptr);
    if (c.ends) continue;
    EXPECT_EQ(advanced(), 2u);
    EXPECT_EQ(f.rax, c.answer.eax);
    EXPECT_EQ(f.rdx, c.answer.edx);
    EXPECT_EQ(hv->msr_requests().size(), 4u) << "one MSR request per register";
  }

  // A hypervisor whose CPUID requests carry the wrong code.
  guest();
  // Clears the low 12 bits, where an MSR protocol answer carries its code. The data is still
  // there, but the answer no longer matches the request and must be rejected.
  hv->faults.msr_answer = [](u64, u64 answer) { return answer & ~0xfffull; };
  at({0x0f, 0xa2}).rax = 1;
  EXPECT_EQ(termination_of([&] { vc_early_cpuid_handler(&frame, cc::EXIT_CPUID); }), unhandled);
}

// SEV set-up fills the capability record while the early handler requests
// CPUID; the boot handler then never probes from inside a #VC (the fake
// processor refuses a #VC raised inside one).
TEST_F(VcHandler, CapabilitiesAreProbedBeforeTheBootHandlerNeedsThem) {
  guest();
  // Undoes the probe made by guest(), so the checks below see what cc_guest_setup fills in.
  cpu_capabilities = {};
  hv->set_cpuid(7, 0, {0, 0, 1u << 7, 0});
  hv->set_cpuid(0xd, 1, {0xf, 0x988, 0x1800, 0});
  hv->set_cpuid(0, 0, {0xd, 0, 0, 0});
  host::fake().msrs[cc::MSR_XSS] = 0x1800;
  deliver_vc_to(vc_early_cpuid_handler);
  cc_guest_setup(nullptr);
  EXPECT_TRUE(cpu_capabilities.probed);
  EXPECT_TRUE(cpu_has_feature(CPU_CAP_SHADOW_STACK));

  keep_requests();
  // Takes over after set-up, with the capability record already filled. The XSS value in the
  // request shows that the handler used that record.
  deliver_vc_to(vc_boot_handler);
  cpu::cpuid_result r = cpu::cpuid(0xd, 1);
  EXPECT_EQ(r.ebx, 0x988u);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(field<u64>(requests[0], cc::GHCB_XSS), 0x1800u);
}

// The decompressor's own port and processor accesses, raised as #VC by the
// fake processor, run through the handler to the hypervisor and back.
TEST_F(VcHandler, TheDecompressorsAccessesThroughTheHandler) {
  hv->set_cpuid(1, 0, {0x806f8, 0, 0, 0});
  host::fake().port_in = [](u16 port, u8) { return port == 0x3fd ? 0x60u : 0u; };
  // Has bits in both halves, so the read is right only if EAX and EDX are joined again.
  host::fake().tsc = 0x500000001;
  deliver_vc_to(vc_boot_handler);
  port_io_use_native();
  port_io_table.write_byte(0x41, 0x3f8);
  port_io_table.write_word(0x1234, 0x3f8);
  EXPECT_EQ(port_io_table.read_byte(0x3fd), 0x60);
  EXPECT_EQ(cpu::cpuid(1, 0).eax, 0x806f8u);
  EXPECT_EQ(cpu::rdtsc(), 0x500000001u);
  EXPECT_EQ(host::fake().port_trace,
            (std::vector<host::port_access>{{host::port_access::out, 1, 0x3f8, 0x41},
                                            {host::port_access::out, 2, 0x3f8, 0x1234},
                                            {host::port_access::in, 1, 0x3fd, 0x60}}));
  // Three port accesses, one CPUID and one RDTSC: each access causes exactly one exit.
  EXPECT_EQ(page_exits().size(), 5u);
}

}  // namespace
}  // namespace boot::test
