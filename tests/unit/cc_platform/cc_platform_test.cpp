// The simulated SEV-SNP platform answers as the hardware and the hypervisor
// do, and catches the orders of steps the hardware would punish: the guest
// code's tests rely on both.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cc/ghcb_layout.h"
#include "cc/sev_platform.h"
#include "phys_arena.h"

using namespace boot;
using namespace boot::host::cc;

namespace {

constexpr u64 ARENA = 0x41000000;

// Every test starts from a freshly reset fake processor and then makes its own platform on top of
// it. Arena addresses serve both as guest physical addresses in requests and as ordinary pointers,
// so a test can write to the very page whose state it changes.
struct CcPlatform : ::testing::Test {
  test::phys_arena mem{ARENA, 0x40000};
  void SetUp() override { host::reset_fake_processor(); }

  // Carries out one round of the MSR protocol. Request and answer share the GHCB MSR, so the value
  // read back has replaced the request, and the MSR must be loaded again before another exit.
  static u64 msr_call(u64 request) {
    host::fake().msrs[MSR_GHCB] = request;
    cpu::vmgexit();
    return host::fake().msrs[MSR_GHCB];
  }
};

// Each step is what a guest or its hypervisor does to one page.
enum step { psc_private, psc_shared, validate, rescind, touch };

// One row starts a page in a known state, runs the steps in order, and names the state it must end
// in, whether or not a violation is expected on the way.
struct ordering_case {
  const char *name;
  page_state start;
  std::vector<step> steps;
  page_state end;
  const char *violation;  // substring of the one violation expected, or null
};

const ordering_case orderings[] = {
    {"validate after private", page_state::shared, {psc_private, validate, touch}, page_state::private_validated, nullptr},
    {"rescind before shared", page_state::private_validated, {rescind, psc_shared, touch}, page_state::shared, nullptr},
    {"shared before rescinded", page_state::private_validated, {psc_shared}, page_state::shared, "while still validated"},
    {"used before validated", page_state::shared, {psc_private, touch}, page_state::private_unvalidated,
     "used before it was validated"},
    {"validated while shared", page_state::shared, {validate}, page_state::shared, "PVALIDATE on shared page"},
};

class RmpOrdering : public CcPlatform, public ::testing::WithParamInterface<ordering_case> {};

TEST_P(RmpOrdering, IsCaughtOrPasses) {
  const auto &c = GetParam();
  sev_platform hv({.es = true, .snp = true});
  u64 page = mem.alloc(0x1000, 0x1000);
  hv.rmp.set(page, 0x1000, c.start);
  // The touch step is a plain store with no cpu:: call in it, so the range is guarded before the
  // steps run for the store to be noticed.
  hv.rmp.guard(page, 0x1000);
  for (step s : c.steps) {
    switch (s) {
      // A page-aligned address leaves its low 12 bits free for the request code, and the operation
      // sits from bit 52 up: 1 makes the page private, 2 makes it shared. An answer equal to
      // MSR_PSC_RESP alone has a zero error half.
      case psc_private: EXPECT_EQ(msr_call(MSR_PSC_REQ | page | 1ull << 52), MSR_PSC_RESP); break;
      case psc_shared: EXPECT_EQ(msr_call(MSR_PSC_REQ | page | 2ull << 52), MSR_PSC_RESP); break;
      case validate: cpu::pvalidate(page, cpu::RMP_PAGE_4K, true); break;
      case rescind: cpu::pvalidate(page, cpu::RMP_PAGE_4K, false); break;
      case touch: *reinterpret_cast<volatile u8 *>(page) = 1; break;
    }
  }
  // The state is checked even when a violation is expected. A page shared while still validated
  // does end up shared: the change goes through and is recorded as well.
  EXPECT_EQ(hv.rmp.state(page), c.end);
  if (!c.violation) {
    // The streamed message is evaluated only if the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(hv.rmp.violations.empty()) << hv.rmp.violations.front();
  } else {
    // ASSERT rather than EXPECT, because the next line indexes element 0 and must not run on an
    // empty list.
    ASSERT_EQ(hv.rmp.violations.size(), 1u);
    EXPECT_NE(hv.rmp.violations[0].find(c.violation), std::string::npos) << hv.rmp.violations[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RmpOrdering, ::testing::ValuesIn(orderings),
                         [](const auto &info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "used before validated" becomes
                           // "used_before_validated".
                           std::string n = info.param.name;
                           for (char &ch : n) if (ch == ' ') ch = '_';
                           return n;
                         });

TEST_F(CcPlatform, PvalidateReportsNoChangeAndRmpadjustNeedsAMorePrivilegedCaller) {
  sev_platform hv({.es = true, .snp = true});
  u64 page = mem.alloc(0x1000, 0x1000);
  auto twice = cpu::pvalidate(page, cpu::RMP_PAGE_4K, true);  // already validated by the firmware
  EXPECT_EQ(twice.status, RMP_OK);
  EXPECT_TRUE(twice.unchanged);
  // An address 8 bytes into the page is not page aligned, so it is refused as bad input.
  EXPECT_EQ(cpu::pvalidate(page + 8, cpu::RMP_PAGE_4K, true).status, RMP_FAIL_INPUT);
  EXPECT_EQ(cpu::rmpadjust(page, cpu::RMP_PAGE_4K, 1), RMP_OK);
  // The running platform reads its configuration live, so from here the caller counts as VMPL1.
  // Adjusting rights for VMPL1 now fails, since the target is no longer less privileged than the
  // caller. That refusal adds no violation; only the PVALIDATE does.
  hv.config.vmpl = 1;
  EXPECT_EQ(cpu::rmpadjust(page, cpu::RMP_PAGE_4K, 1), RMP_FAIL_PERMISSION);
  EXPECT_EQ(cpu::pvalidate(page, cpu::RMP_PAGE_4K, false).status, RMP_FAIL_PERMISSION);
  EXPECT_EQ(hv.rmp.violations.size(), 1u);  // PVALIDATE below VMPL0
}

TEST_F(CcPlatform, WithoutThePlatformTheInstructionsAreUndefined) {
  EXPECT_THROW(cpu::vmgexit(), host::undefined_instruction);
  EXPECT_THROW(cpu::pvalidate(0, 0, true), host::undefined_instruction);
  EXPECT_THROW(cpu::rmpadjust(0, 0, 1), host::undefined_instruction);
}

TEST_F(CcPlatform, MsrProtocolAnswers) {
  sev_platform hv({.es = true, .snp = true, .cbit = 47, .min_version = 1, .max_version = 2, .hv_features = 0x21});
  hv.set_cpuid(0x8000001f, 0, {0x1b, 0x2f, 0, 0});
  // The highest version goes in bits 48 and up, the lowest in bits 32 to 47, and the C-bit
  // position in bits 24 to 31: 2, 1 and 47 here.
  EXPECT_EQ(msr_call(MSR_SEV_INFO_REQ), 0x0002000100000000ull | 47ull << 24 | MSR_SEV_INFO_RESP);
  // Bits 30 and 31 choose the register, and 1 means EBX. The answer repeats the choice and returns
  // 0x2f, the second value set above, in its upper half.
  EXPECT_EQ(msr_call(MSR_CPUID_REQ | 1ull << 30 | 0x8000001full << 32), 0x2f00000000ull | 1ull << 30 | MSR_CPUID_RESP);
  EXPECT_EQ(msr_call(MSR_REGISTER_REQ | 0x123000), MSR_REGISTER_RESP | 0x123000);
  EXPECT_EQ(hv.registered_ghcb, 0x123000u);
  EXPECT_EQ(msr_call(MSR_HV_FEATURES_REQ), MSR_HV_FEATURES_RESP | 0x21ull << 12);
  EXPECT_EQ(msr_call(MSR_PSC_REQ | 0x5000 | 3ull << 52), MSR_PSC_RESP | 1ull << 32);  // no such operation
  EXPECT_THROW(msr_call(0x0fe), std::logic_error);
  // The hook receives the finished answer, and what it returns is what the guest reads, so a test
  // can damage a reply without changing the platform's own state.
  hv.faults.msr_answer = [](u64, u64 answer) { return answer + 1; };
  EXPECT_EQ(msr_call(MSR_HV_FEATURES_REQ), (MSR_HV_FEATURES_RESP | 0x21ull << 12) + 1);
}

TEST_F(CcPlatform, TerminationEndsTheCaseUnlessTheHypervisorIgnoresIt) {
  sev_platform hv({.es = true});
  try {
    // The reason set starts at bit 12 and the reason code at bit 16, so this request carries set 1
    // and code 0x42. The exception stands for a guest that never runs again.
    msr_call(MSR_TERMINATE_REQ | 1 << 12 | 0x42 << 16);
    FAIL() << "the guest went on";
  } catch (const guest_terminated &t) {
    EXPECT_EQ(t.set, 1u);
    EXPECT_EQ(t.code, 0x42u);
  }
  // When the termination is ignored, msr_call returns to the caller, but the request is still
  // recorded for the test to inspect.
  hv.faults.ignore_termination = true;
  msr_call(MSR_TERMINATE_REQ | 2 << 16);
  EXPECT_EQ(hv.termination->code, 2u);
}

struct GhcbPage : CcPlatform {
  u8 *page = nullptr;
  std::unique_ptr<sev_platform> hv;
  void SetUp() override {
    CcPlatform::SetUp();
    // The platform is made here and not in a member initialiser, which would run before the base
    // SetUp resets the processor. The page must then be shared and registered before a test makes
    // its first call.
    hv = std::make_unique<sev_platform>(sev_config{.es = true, .snp = true});
    page = reinterpret_cast<u8 *>(mem.alloc(0x1000, 0x1000));
    hv->rmp.set(reinterpret_cast<u64>(page), 0x1000, page_state::shared);
    msr_call(MSR_REGISTER_REQ | reinterpret_cast<u64>(page));
  }
  // Stores a field and marks it valid. The bitmap has one bit for each 8 bytes of the page: offset
  // 0x1f8 is quadword 63, which is bit 7 of byte 7.
  void give(size_t off, u64 v) {
    std::memcpy(page + off, &v, 8);
    page[GHCB_VALID_BITMAP + off / 64] |= 1 << (off / 8 % 8);
  }
  u64 field(size_t off) const {
    u64 v;
    std::memcpy(&v, page + off, 8);
    return v;
  }
  bool valid(size_t off) const { return page[GHCB_VALID_BITMAP + off / 64] >> (off / 8 % 8) & 1; }
  // Clears the whole bitmap first, so it must come before any give() of a register. Old field
  // values stay in the page but no longer count as given.
  void exit(u64 code, u64 info1, u64 info2) {
    std::memset(page + GHCB_VALID_BITMAP, 0, 16);
    page[GHCB_PROTOCOL_VERSION] = 2;
    give(GHCB_SW_EXITCODE, code);
    give(GHCB_SW_EXITINFO1, info1);
    give(GHCB_SW_EXITINFO2, info2);
  }
  // The MSR still holds the reply to the last MSR request, so the page address is put back before
  // each exit.
  void call() {
    host::fake().msrs[MSR_GHCB] = reinterpret_cast<u64>(page);
    cpu::vmgexit();
  }
};

TEST_F(GhcbPage, CpuidByLeafAndSubleafWithValidBits) {
  host::fake().set_cpuid(7, 1, {1, 2, 3, 4});
  exit(EXIT_CPUID, 0, 0);
  give(GHCB_RAX, 7);
  give(GHCB_RCX, 1);
  call();
  EXPECT_EQ(field(GHCB_SW_EXITINFO1), ANSWER_DONE);
  // Only RAX and RCX were given, so the valid bits of RBX and RDX must have been set by the
  // answer.
  for (size_t off : {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX}) EXPECT_TRUE(valid(off));
  EXPECT_EQ(field(GHCB_RBX), 2u);
  EXPECT_EQ(field(GHCB_RDX), 4u);

  exit(EXIT_CPUID, 0, 0);
  give(GHCB_RAX, 7);  // no subleaf given
  call();
  EXPECT_EQ(field(GHCB_SW_EXITINFO1), ANSWER_BAD_INPUT);
}

TEST_F(GhcbPage, StringOutputGoesThroughTheSharedBufferOnly) {
  const char text[] = "hello";
  std::memcpy(page + GHCB_SHARED_BUFFER, text, 5);
  // The port is in the upper 16 bits, 0x10 selects byte-sized units and 4 marks a string
  // operation. Bit 0 is clear, which makes it output. The second word is the count, 5.
  exit(EXIT_IOIO, 0x3f8u << 16 | 0x10 | 4, 5);
  give(GHCB_SW_SCRATCH, reinterpret_cast<u64>(page) + GHCB_SHARED_BUFFER);
  call();
  EXPECT_EQ(field(GHCB_SW_EXITINFO1), ANSWER_DONE);
  std::string sent;
  for (auto &a : host::fake().writes_to(0x3f8, 0x3f8)) sent += static_cast<char>(a.value);
  EXPECT_EQ(sent, "hello");

  exit(EXIT_IOIO, 0x3f8u << 16 | 0x10 | 4, GHCB_SHARED_BUFFER_SIZE + 1);  // more than the buffer holds
  give(GHCB_SW_SCRATCH, reinterpret_cast<u64>(page) + GHCB_SHARED_BUFFER);
  call();
  EXPECT_EQ(field(GHCB_SW_EXITINFO1), ANSWER_BAD_INPUT);
}

TEST_F(GhcbPage, AnExitWithoutItsExitInformationIsRefused) {
  for (size_t missing : {GHCB_SW_EXITINFO1, GHCB_SW_EXITINFO2}) {
    exit(EXIT_RDTSC, 0, 0);
    // Only the valid bit is taken away; the value stays in the page. The refusal must therefore
    // come from the bitmap, and no time stamp may be handed back in RAX.
    page[GHCB_VALID_BITMAP + missing / 64] &= ~(1 << (missing / 8 % 8));
    call();
    EXPECT_EQ(field(GHCB_SW_EXITINFO1), ANSWER_BAD_INPUT) << std::hex << missing;
    EXPECT_FALSE(valid(GHCB_RAX));
  }
}

TEST_F(GhcbPage, AnUnregisteredOrPrivatePageIsNotServed) {
  // A private page is recorded as a violation and the call returns, while a page other than the
  // registered one makes the call throw.
  hv->rmp.set(reinterpret_cast<u64>(page), 0x1000, page_state::private_validated);
  exit(EXIT_RDTSC, 0, 0);
  call();
  ASSERT_EQ(hv->rmp.violations.size(), 1u);
  msr_call(MSR_REGISTER_REQ | 0x7000);
  EXPECT_THROW(call(), std::logic_error);
}

TEST_F(GhcbPage, TerminationCarriesTheUnsupportedBits) {
  // The low 4 bits hold the reason set and the next bits the code, so 0x20 is set 0, code 2. The
  // second word arrives unchanged as the detail.
  exit(EXIT_TERMINATE, 0x20, 0xf0);
  try {
    call();
    FAIL();
  } catch (const guest_terminated &t) {
    EXPECT_EQ(t.set, 0u);
    EXPECT_EQ(t.code, 2u);
    EXPECT_EQ(t.detail, 0xf0u);
  }
}

TEST_F(CcPlatform, SvsmValidatesAfterItsScriptedAnswers) {
  sev_platform hv({.es = true, .snp = true, .vmpl = 2});
  u64 caa = mem.alloc(0x1000, 0x1000), page = mem.alloc(0x1000, 0x1000);
  hv.use_svsm(caa);
  hv.rmp.set(page, 0x1000, page_state::private_unvalidated);
  // The scripted answer is used up by the first call and changes nothing, so the same request sent
  // again is carried out.
  hv.svsm.scripted_rax = {SVSM_ERR_BUSY};
  auto *area = reinterpret_cast<u8 *>(caa);
  u16 count = 1;
  std::memcpy(area + 8, &count, 2);
  // Bit 2 asks for validation and the two zero low bits mean a 4 KiB page. Entries start 8 bytes
  // after the count, at 0x10 in the area.
  u64 entry = page | 4;
  std::memcpy(area + 0x10, &entry, 8);
  for (u64 expect : {SVSM_ERR_BUSY, SVSM_OK}) {
    // This byte marks a call as pending. The answer clears it, even when busy, so it has to be set
    // again for each attempt.
    area[0] = 1;
    host::fake().msrs[MSR_GHCB] = MSR_RUN_VMPL_REQ;
    cpu::vmgexit_regs regs{1, caa + 8, 0, 0, 0};
    cpu::vmgexit(&regs);
    EXPECT_EQ(regs.rax, expect);
    EXPECT_EQ(area[0], 0);
    EXPECT_EQ(host::fake().msrs[MSR_GHCB], MSR_RUN_VMPL_RESP);
  }
  EXPECT_EQ(hv.rmp.state(page), page_state::private_validated);
  EXPECT_TRUE(hv.rmp.violations.empty());
}

}  // namespace
