// The simulated TDX module answers as the module and a VMM do, refusals
// included, so the guest code's tests can rely on its answers.
#include <gtest/gtest.h>

#include "cc/tdx_module.h"

using namespace boot;
using namespace boot::host::cc;

namespace {

constexpr u64 K4 = 0x1000, M2 = 0x200000;

struct TdxModule : ::testing::Test {
  void SetUp() override { host::reset_fake_processor(); }
  // RCX holds the page address with the level in its low bits: 0 for 4 KiB, 1 for 2 MiB, 2 for 1
  // GiB.
  static u64 accept(u64 rcx) {
    tdx_regs r{};
    r.rcx = rcx;
    return cpu::tdcall(6, &r);
  }
};

TEST_F(TdxModule, PageAcceptAnswers) {
  tdx_module m;
  m.add_pending(0, 2 * M2);
  m.add_pending(4 * M2, 4 * M2 + K4);
  struct accept_case {
    const char *name;
    u64 rcx, status;
  };
  // The rows share one module and depend on their order. The first accepts the page at 2 MiB, so
  // the second finds it taken and the third cannot accept the whole 2 MiB around it. The range
  // from 0 is still untouched, so the fourth succeeds.
  for (auto c : {accept_case{"a 4 KiB page", M2, TDX_SUCCESS},
                 accept_case{"the same page again", M2, TDX_PAGE_ALREADY_ACCEPTED},
                 accept_case{"a 2 MiB page with a page accepted in it", M2 | 1, TDX_PAGE_SIZE_MISMATCH},
                 accept_case{"a 2 MiB page", 0 | 1, TDX_SUCCESS},
                 accept_case{"a 2 MiB page off its alignment", K4 | 1, TDX_OPERAND_INVALID},
                 accept_case{"a 1 GiB page of which little is pending", 0 | 2, TDX_PAGE_SIZE_MISMATCH},
                 accept_case{"level 3", 0 | 3, TDX_OPERAND_INVALID},
                 accept_case{"reserved bits", 4 * M2 | 0x10, TDX_OPERAND_INVALID},
                 accept_case{"beyond 52 address bits", 1ull << 52, TDX_OPERAND_INVALID},
                 accept_case{"never pending", 8 * M2, TDX_PAGE_ALREADY_ACCEPTED}}) {
    EXPECT_EQ(accept(c.rcx), c.status) << c.name;
  }
  EXPECT_FALSE(m.pending(0));
  // Still pending, because the row with reserved bits named this page and was refused without
  // accepting it.
  EXPECT_TRUE(m.pending(4 * M2));
  m.max_accept_level = 0;
  EXPECT_EQ(accept(4 * M2 | 1), TDX_PAGE_SIZE_MISMATCH) << "the VMM maps it in 4 KiB pages";
  EXPECT_EQ(accept(4 * M2), TDX_SUCCESS);
}

// The VMM sees only the shared registers and answers in them; the guest's
// other registers come back as they went in.
TEST_F(TdxModule, HypercallsShareOnlyWhatRcxNames) {
  tdx_module m;
  host::fake().port_in = [](u16, u8) { return 0xabu; };
  tdx_regs r{};
  // Each bit shares the register of that number. 0xffcc shares RDX, RBX, RSI, RDI and R8 to R15;
  // setting bit 0 adds RAX, setting bit 4 adds RSP, and clearing bit 11 drops R11.
  r.rcx = 0xffcc;
  // Hypercall 30 is port I/O: R12 is the size in bytes, R13 the direction with 0 for a read, and
  // R14 the port.
  r.r11 = 30, r.r12 = 1, r.r13 = 0, r.r14 = 0x60;
  EXPECT_EQ(cpu::tdcall(0, &r), TDX_SUCCESS);
  EXPECT_EQ(r.r10, TDVMCALL_SUCCESS);
  EXPECT_EQ(r.r11, 0xabu);

  struct refusal {
    const char *name;
    u64 rcx, r11, r12, r13, r14;
    u64 status, r10;
  };
  for (auto c : {refusal{"RAX shared", 0xffcd, 30, 1, 0, 0x60, TDX_OPERAND_INVALID, 0},
                 refusal{"RSP shared", 0xffdc, 30, 1, 0, 0x60, TDX_OPERAND_INVALID, 0},
                 refusal{"R11 not shared", 0xf7cc, 30, 1, 0, 0x60, TDX_SUCCESS, TDVMCALL_INVALID_OPERAND},
                 refusal{"another hypercall", 0xffcc, 31, 1, 0, 0x60, TDX_SUCCESS, TDVMCALL_INVALID_OPERAND},
                 refusal{"three bytes", 0xffcc, 30, 3, 0, 0x60, TDX_SUCCESS, TDVMCALL_INVALID_OPERAND},
                 refusal{"direction 2", 0xffcc, 30, 1, 2, 0x60, TDX_SUCCESS, TDVMCALL_INVALID_OPERAND},
                 refusal{"port above 16 bits", 0xffcc, 30, 1, 0, 0x10060, TDX_SUCCESS, TDVMCALL_INVALID_OPERAND}}) {
    tdx_regs q{};
    q.rcx = c.rcx, q.r11 = c.r11, q.r12 = c.r12, q.r13 = c.r13, q.r14 = c.r14;
    EXPECT_EQ(cpu::tdcall(0, &q), c.status) << c.name;
    // Refusals come at two levels. The module rejects a bad register mask in its status, and then
    // R10 is not looked at. The VMM rejects a bad request in R10, while the call itself succeeds.
    if (c.status == TDX_SUCCESS) { EXPECT_EQ(q.r10, c.r10) << c.name; }
  }
  // The single entry is the good read made before the loop.
  EXPECT_EQ(host::fake().port_trace.size(), 1u) << "no refused request reached the bus";

  tdx_regs q{};
  q.rcx = 1u << 10;  // R10 alone: the VMM reads zeros where the request should be
  q.r11 = 30, q.r12 = 1, q.r14 = 0x60, q.rdi = 0x1234;
  EXPECT_EQ(cpu::tdcall(0, &q), TDX_SUCCESS);
  EXPECT_EQ(q.r10, TDVMCALL_INVALID_OPERAND);
  // R11 was not shared, so it keeps the request number and receives no answer.
  EXPECT_EQ(q.r11, 30u);
  EXPECT_EQ(q.rdi, 0x1234u);
  EXPECT_EQ(cpu::tdcall(9, &q), TDX_OPERAND_INVALID) << "an unknown leaf";
}

TEST_F(TdxModule, GoneWithItsObject) {
  {
    // The inner block ends the module's life, after which its instruction is undefined again and
    // its CPUID leaf reads as zero.
    tdx_module m;
    EXPECT_EQ(cpu::cpuid(0x21, 0).ebx, 0x65746e49u);
  }
  tdx_regs r{};
  EXPECT_THROW(cpu::tdcall(0, &r), host::undefined_instruction);
  EXPECT_EQ(cpu::cpuid(0x21, 0).ebx, 0u);
}

}  // namespace
