// The TDX guest's port I/O by hypercall and its page acceptance, against the
// simulated TDX module.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cc/tdx_module.h"
#include "ccguest/accept_memory.h"
#include "ccguest/tdx.h"
#include "cpu/fake_processor.h"
#include "fatal_stop.h"
#include "lib/console.h"

namespace boot::test {
namespace {

namespace cc = host::cc;

constexpr u64 K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

struct TdxGuest : ::testing::Test {
  std::unique_ptr<cc::tdx_module> tdx;
  void SetUp() override {
    host::reset_fake_processor();
    // The port table and the probe flags are globals that detection changes, so they go back to
    // their starting state before each test; otherwise one test's hypercall table would serve the
    // next.
    port_io_use_native();
    tdx_probed = tdx_detected = 0;
    tdx = std::make_unique<cc::tdx_module>();
  }
};

// Builds the block a port hypercall is expected to pass. A direction of 0 is a read, whose value
// is 0, and 1 is a write: writing byte 0x41 to port 0x3f8 gives r12 = 1, r13 = 1, r14 = 0x3f8, r15
// = 0x41. Registers not set here stay 0 from the initializer, which the whole-block comparison
// relies on.
tdx_regs io_regs(u64 size, u64 direction, u64 port, u64 value) {
  tdx_regs r{};
  r.rcx = 0xffcc;
  r.r11 = 30;
  r.r12 = size;
  r.r13 = direction;
  r.r14 = port;
  r.r15 = value;
  return r;
}

// Each port operation is one hypercall with exactly these registers; every
// register the operation does not use goes in as 0.
TEST_F(TdxGuest, PortOperationsAreOneHypercallEach) {
  // Just port 0x3fd answers 0x60, so a read that reached another port would come back as 0.
  host::fake().port_in = [](u16 port, u8) { return port == 0x3fd ? 0x60u : 0u; };
  struct io_case {
    const char *name;
    std::function<void()> call;
    tdx_regs expected;
  };
  u8 read = 0;
  const io_case cases[] = {
      {"read byte", [&] { read = tdx_io_in8(0x3fd); }, io_regs(1, 0, 0x3fd, 0)},
      {"write byte", [] { tdx_io_out8(0x41, 0x3f8); }, io_regs(1, 1, 0x3f8, 0x41)},
      {"write word", [] { tdx_io_out16(0xbeef, 0xcf8); }, io_regs(2, 1, 0xcf8, 0xbeef)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that the count of one and log[0] below refer to this operation
    // alone.
    tdx->log.clear();
    c.call();
    // This has to be an ASSERT, because the next lines index the first hypercall.
    ASSERT_EQ(tdx->hypercalls().size(), 1u);
    EXPECT_EQ(std::memcmp(&tdx->hypercalls()[0], &c.expected, sizeof(tdx_regs)), 0);
    // Two results are checked: status is the module's own answer to the TDCALL, while r10 carries
    // the VMM's answer to the request inside it.
    EXPECT_EQ(tdx->log[0].status, cc::TDX_SUCCESS);
    EXPECT_EQ(tdx->log[0].out.r10, cc::TDVMCALL_SUCCESS) << "the VMM accepted the request";
  }
  EXPECT_EQ(read, 0x60);
  // The port trace is not cleared between cases, so it holds all three accesses in order and shows
  // that each hypercall reached the bus with the right width.
  EXPECT_EQ(host::fake().port_trace,
            (std::vector<host::port_access>{{host::port_access::in, 1, 0x3fd, 0x60},
                                            {host::port_access::out, 1, 0x3f8, 0x41},
                                            {host::port_access::out, 2, 0xcf8, 0xbeef}}));
}

// The plain module calls pass RCX, RDX and R8 to R11 and nothing else;
// one form leaves the block as it was, the other takes those six back.
TEST_F(TdxGuest, ModuleCallsPassSixRegisters) {
  tdx_regs seen{};
  // Takes the place of the simulated module's handler, so the test sees the raw registers. It
  // overwrites the whole block with 0xa0, 0xa1 and so on, which makes a register wrongly copied
  // back to the caller visible.
  host::fake().tdcall = [&](u64 leaf, tdx_regs &r) {
    EXPECT_EQ(leaf, 7u);
    seen = r;
    u64 *field = &r.rcx;
    for (u64 i = 0; i < sizeof r / 8; i++) field[i] = 0xa0 + i;
    return u64{0x99};
  };
  for (bool ret : {false, true}) {
    SCOPED_TRACE(ret ? "tdx_tdcall_ret" : "tdx_tdcall");
    tdx_regs block{};
    // The block is filled as an array of u64 starting at rcx, which needs rcx to be the first
    // field and the rest to follow without gaps. The first six are rcx, rdx, r8, r9, r10 and r11,
    // so r8 holds 0x12 and r11 holds 0x15.
    u64 *field = &block.rcx;
    for (u64 i = 0; i < sizeof block / 8; i++) field[i] = 0x10 + i;
    const tdx_regs before = block;
    EXPECT_EQ(ret ? tdx_tdcall_ret(7, &block) : tdx_tdcall(7, &block), 0x99u);
    tdx_regs passed{};
    passed.rcx = 0x10, passed.rdx = 0x11, passed.r8 = 0x12, passed.r9 = 0x13, passed.r10 = 0x14, passed.r11 = 0x15;
    EXPECT_EQ(std::memcmp(&seen, &passed, sizeof seen), 0) << "the rest go in as 0";
    // Without the returning form the caller's block must be unchanged, although the handler
    // changed all the registers it was given.
    tdx_regs after = before;
    if (ret) after.rcx = 0xa0, after.rdx = 0xa1, after.r8 = 0xa2, after.r9 = 0xa3, after.r10 = 0xa4, after.r11 = 0xa5;
    EXPECT_EQ(std::memcmp(&block, &after, sizeof block), 0);
  }
}

// A hypercall the VMM fails reads as an empty bus; a failed write goes
// unnoticed. A TDCALL the module itself fails is a fatal stop.
TEST_F(TdxGuest, FailedHypercalls) {
  // The bus would answer 0x12, so the 0xff expected below can only stand for the failed hypercall.
  host::fake().port_in = [](u16, u8) { return 0x12u; };
  tdx->faults.vmm = [](tdx_regs &r) { r.r10 = cc::TDVMCALL_INVALID_OPERAND; };
  EXPECT_EQ(tdx_io_in8(0x60), 0xff);
  EXPECT_NO_THROW(tdx_io_out8(1, 0x80));
  EXPECT_NO_THROW(tdx_io_out16(1, 0x80));

  // The VMM fault is removed first, leaving the module's status as the sole failure. Just leaf 0,
  // the one port hypercalls use, is made to fail.
  tdx->faults.vmm = nullptr;
  tdx->faults.status = [](u64 leaf, u64 status) { return leaf == 0 ? cc::TDX_OPERAND_INVALID : status; };
  for (auto call : {std::function<void()>{[] { tdx_io_in8(0x60); }}, std::function<void()>{[] { tdx_io_out8(1, 0x80); }},
                    std::function<void()>{[] { tdx_io_out16(1, 0x80); }}})
    EXPECT_EQ(fatal_stop_message(call), "TDVMCALL failed. TDX module bug?");
}

// Only the twelve characters "IntelTDX    " in EBX, EDX, ECX make a TDX
// guest; then all three slots of the port table are hypercalls.
TEST_F(TdxGuest, DetectionSwapsThePortTable) {
  struct ident_case {
    const char *name;
    // The fields are in the order EAX, EBX, ECX, EDX, but the signature is read as EBX, EDX, ECX.
    // In little-endian bytes 0x65746e49 is "Inte", 0x5844546c is "lTDX" and 0x20202020 is four
    // spaces, so the matching case has the spaces in the third field.
    cpu::cpuid_result leaf21;
    bool tdx;
  };
  const ident_case cases[] = {
      {"IntelTDX and four spaces", {0, 0x65746e49, 0x20202020, 0x5844546c}, true},
      {"IntelTDX and a NUL", {0, 0x65746e49, 0x00202020, 0x5844546c}, false},
      {"IntelTDX and more letters", {0, 0x65746e49, 0x41414141, 0x5844546c}, false},
      {"registers in CPUID order", {0, 0x65746e49, 0x5844546c, 0x20202020}, false},
      {"no leaf 0x21", {0, 0, 0, 0}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves hypercalls in the table; without this the cases that are not TDX would
    // inherit them.
    port_io_use_native();
    host::fake().set_cpuid(0x21, 0, c.leaf21);
    tdx->log.clear();
    host::fake().port_trace.clear();
    tdx_detect_bind_io();
    port_io_table.write_byte(0x41, 0x3f8);
    port_io_table.write_word(0x1234, 0x3f8);
    port_io_table.read_byte(0x3fd);
    EXPECT_EQ(tdx->hypercalls().size(), c.tdx ? 3u : 0u);
    EXPECT_EQ(host::fake().port_trace.size(), 3u) << "the bus sees the same accesses either way";
  }
}

// One range to accept and what the module should see. Levels are 0 for 4 KiB, 1 for 2 MiB and 2
// for 1 GiB.
struct accept_case {
  const char *name;
  u64 start, end;
  u32 max_level;  // the largest page the VMM maps
  // Each pair is a start and an exclusive end.
  std::vector<std::pair<u64, u64>> pending;  // none given: the whole range's pages
  bool result;
  std::vector<cc::page_accept> first;  // the first calls, in order
  // Refused attempts count too: a gigabyte refused once and then taken as 2 MiB pages makes 1 +
  // 512 = 513 calls.
  size_t calls;                        // all calls
};

// A size is tried only where the address is aligned to it and enough of the range is left. From 2
// MiB to 1 GiB + 2 MiB there are 511 pages of 2 MiB up to the boundary; at the boundary only 2 MiB
// remain, so one more such page follows, 512 in all.
const accept_case accept_cases[] = {
    {"two gigabyte pages", G1, 3 * G1, 2, {}, true,
     {{G1, 2, cc::TDX_SUCCESS}, {2 * G1, 2, cc::TDX_SUCCESS}}, 2},
    {"2 MiB pages up to a gigabyte boundary, then one more", M2, G1 + M2, 2, {}, true,
     {{M2, 1, cc::TDX_SUCCESS}, {2 * M2, 1, cc::TDX_SUCCESS}}, 512},
    {"a gigabyte page refused falls back to 2 MiB", 0, G1, 1, {}, true,
     {{0, 2, cc::TDX_PAGE_SIZE_MISMATCH}, {0, 1, cc::TDX_SUCCESS}, {M2, 1, cc::TDX_SUCCESS}}, 513},
    {"2 MiB refused falls back to 4 KiB", 0, M2, 0, {}, true,
     {{0, 1, cc::TDX_PAGE_SIZE_MISMATCH}, {0, 0, cc::TDX_SUCCESS}, {K4, 0, cc::TDX_SUCCESS}}, 513},
    {"both large sizes refused at a gigabyte", 0, G1, 0, {}, true,
     {{0, 2, cc::TDX_PAGE_SIZE_MISMATCH}, {0, 1, cc::TDX_PAGE_SIZE_MISMATCH}, {0, 0, cc::TDX_SUCCESS},
      {K4, 0, cc::TDX_SUCCESS}},
     1 + 512 + 0x40000},  // each 2 MiB boundary tries its 2 MiB page first
    {"large pages, then small ones for the tail", 0, M2 + 2 * K4, 2, {}, true,
     {{0, 1, cc::TDX_SUCCESS}, {M2, 0, cc::TDX_SUCCESS}, {M2 + K4, 0, cc::TDX_SUCCESS}}, 3},
    {"a 4 KiB page accepted before ends it", 0, 3 * K4, 2, {{0, K4}, {2 * K4, 3 * K4}}, false,
     {{0, 0, cc::TDX_SUCCESS}, {K4, 0, cc::TDX_PAGE_ALREADY_ACCEPTED}}, 2},
    {"a start inside a page", 0x800, 0x2000, 2, {}, false, {}, 0},
    {"a remainder below a page", 0, K4 + 0x800, 2, {}, false, {{0, 0, cc::TDX_SUCCESS}}, 1},
    {"an empty range", 5 * M2, 5 * M2, 2, {}, true, {}, 0},
    {"an inverted range", 5 * M2, 4 * M2, 2, {}, true, {}, 0},
};

class TdxAccept : public TdxGuest, public ::testing::WithParamInterface<accept_case> {};

TEST_P(TdxAccept, LargestPagesFirst) {
  const auto &c = GetParam();
  const tdx_regs zero{};
  tdx->max_accept_level = c.max_level;
  // By default the range is rounded outwards to whole pages. For a start of 0x800 the pages from 0
  // are pending, so the failure comes from the misalignment and not from a page that was already
  // accepted. Empty and inverted ranges add nothing.
  if (!c.pending.empty())
    for (auto [s, e] : c.pending) tdx->add_pending(s, e);
  else if (c.start < c.end)
    tdx->add_pending(c.start & ~(K4 - 1), (c.end + K4 - 1) & ~(K4 - 1));
  EXPECT_EQ(tdx_accept_range(c.start, c.end), c.result);
  auto calls = tdx->accepts();
  EXPECT_EQ(calls.size(), c.calls);
  // Guards the iterator arithmetic in the next line, which would run past the end of a shorter
  // list.
  ASSERT_GE(calls.size(), c.first.size());
  EXPECT_EQ(std::vector<cc::page_accept>(calls.begin(), calls.begin() + c.first.size()), c.first);
  for (const auto &call : tdx->log) {
    // RCX differs from call to call, so it is cleared in a copy before the rest is compared with
    // zeros.
    tdx_regs others = call.in;
    others.rcx = 0;
    ASSERT_EQ(std::memcmp(&others, &zero, sizeof others), 0) << "an accept passes RCX alone";
  }
  // Success must mean that no 4 KiB page of the range is left pending, whatever sizes were used to
  // accept it.
  if (c.result && c.start < c.end) {
    for (u64 page = c.start; page < c.end; page += K4) ASSERT_FALSE(tdx->pending(page)) << std::hex << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, TdxAccept, ::testing::ValuesIn(accept_cases), case_name<accept_case>);

}  // namespace
}  // namespace boot::test
