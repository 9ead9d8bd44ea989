// The GHCB protocols, page validation and page-state changes against the
// simulated hypervisor, RMP and SVSM.
#include <algorithm>

#include "sev_guest.h"

namespace boot::test {
namespace {

using reason = std::optional<std::pair<u32, u32>>;
constexpr reason ends(u32 set, u32 code) { return std::pair{set, code}; }

// The guest settles on the highest version both sides know, with 2 as its own ceiling: an offer of
// 1 to 3 gives 2, and 1 to 1 gives 1. Version 3 alone or 0 alone leaves nothing in common, and a
// range turned upside down, highest 1 and lowest 2, is refused too.
TEST_F(SevGuest, ProtocolNegotiation) {
  struct offer {
    u16 highest, lowest;
    u64 code;
    bool agreed;
    u16 version;
  };
  for (auto c : {offer{3, 1, 0x001, true, 2}, offer{2, 2, 0x001, true, 2}, offer{1, 1, 0x001, true, 1},
                 offer{3, 3, 0x001, false, 0}, offer{0, 0, 0x001, false, 0}, offer{2, 1, 0x003, false, 0},
                 offer{1, 2, 0x001, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.highest << "/" << c.lowest << " code " << c.code);
    ghcb_protocol_version = 0;
    auto &p = platform({.es = true, .min_version = c.lowest, .max_version = c.highest});
    // The answer code sits in the low twelve bits, and the version range above it is kept. So the
    // 2/1 offer with code 0x003 fails for its code alone.
    p.faults.msr_answer = [&](u64, u64 answer) { return (answer & ~0xfffull) | c.code; };
    EXPECT_EQ(ghcb_protocol_negotiate(), c.agreed);
    EXPECT_EQ(ghcb_protocol_version, c.version);
  }
}

TEST_F(SevGuest, HypervisorFeatures) {
  auto &p = platform({.es = true, .snp = true, .hv_features = 0x21});
  ghcb_protocol_version = 1;
  EXPECT_EQ(ghcb_msr_hv_features(), 0u);
  EXPECT_TRUE(p.msr_requests().empty());  // version 1 has no such request
  ghcb_protocol_version = 2;
  EXPECT_EQ(ghcb_msr_hv_features(), 0x21u);
  p.faults.msr_answer = [](u64, u64 answer) { return answer + 1; };  // another answer code
  EXPECT_EQ(ghcb_msr_hv_features(), 0u);
}

// A request carries the leaf and a register number but no subleaf. Leaves 7, 0x24 and 0x8000001d
// are therefore refused with -22 for the nonzero subleaves asked here, before anything is sent;
// for 0x80000001 a subleaf of 9 makes no difference.
TEST_F(SevGuest, CpuidThroughTheMsrProtocol) {
  struct ask {
    u32 leaf, subleaf;
    int result;
    size_t requests;
  };
  for (auto c : {ask{7, 1, -22, 0}, ask{7, 0, 0, 4}, ask{0x20, 1, 0, 4}, ask{0x8000001d, 2, -22, 0},
                 ask{0x8000001d, 0, 0, 4}, ask{0x80000001, 9, 0, 4}, ask{0x24, 1, -22, 0}, ask{0x25, 1, 0, 4}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "." << c.subleaf);
    auto &p = platform({.es = true});
    p.set_cpuid(c.leaf, 0, {0x11, 0x22, 0x33, 0x44});
    cpuid_request req{c.leaf, c.subleaf, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid_query(&req), c.result);
    auto requests = p.msr_requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The register number goes into bits 31:30 and the leaf into the upper half: the third request
    // for leaf 7 is 0x780000004.
    for (size_t i = 0; i < requests.size(); i++)  // the leaf only, one register each
      EXPECT_EQ(requests[i], 0x004 | i << 30 | u64(c.leaf) << 32);
    if (c.result == 0) { EXPECT_EQ((std::vector<u32>{req.eax, req.ebx, req.ecx, req.edx}), (std::vector<u32>{0x11, 0x22, 0x33, 0x44})); }
  }
}

TEST_F(SevGuest, AWrongCpuidAnswerStopsTheQueryAndEndsTheGuestInTheCallback) {
  auto &p = platform({.es = true});
  int answers = 0;
  // Spoils the code of the second answer and passes the others, so a count of two requests shows
  // that the query gives up at once.
  p.faults.msr_answer = [&](u64, u64 answer) { return ++answers == 2 ? (answer & ~0xfffull) | 0x007 : answer; };
  cpuid_request req{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid_query(&req), -5);
  EXPECT_EQ(p.msr_requests().size(), 2u);
  // The hook fires when the count reaches 2. Without the reset the second query would get four
  // good answers and the guest would not end.
  answers = 0;
  EXPECT_EQ(termination_of([&] { cpuid_query_or_terminate(nullptr, &req); }), ends(1, 5));
}

TEST_F(SevGuest, TerminationRequestAndHalt) {
  auto &p = platform({.es = true});
  p.faults.ignore_termination = true;  // the guest must stop by itself
  // The set keeps four bits and the code eight: 0x1b becomes 0xb in bits 15:12 and 0x142 becomes
  // 0x42 in bits 23:16. Unmasked, the set would spill into the code field.
  EXPECT_THROW(cc_terminate_guest(0x1b, 0x142), host::halted);
  EXPECT_EQ(p.msr_requests(), std::vector<u64>{0x100 | 0xb000 | 0x420000});  // both fields masked
}

// PVALIDATE fails the guest on an error and on "nothing changed" alike.
TEST_F(SevGuest, PvalidateResults) {
  struct answer {
    u32 status;
    bool unchanged;
    reason result;
  };
  for (auto c : {answer{0, false, std::nullopt}, answer{0, true, ends(1, 2)}, answer{1, false, ends(1, 2)},
                 answer{6, false, ends(1, 2)}}) {
    auto &p = platform(snp());
    p.faults.pvalidate = [&](u64, cpu::pvalidate_result) { return cpu::pvalidate_result{c.status, c.unchanged}; };
    u64 pg = page();
    EXPECT_EQ(termination_of([&] { snp_pvalidate_4k(pg, pg, true, nullptr, 0); }), c.result);
  }
}

struct PageState : SevGuest {
  u64 registered = 0;
  void SetUp() override {
    SevGuest::SetUp();
    platform(snp());
    // The page-state calls do nothing unless this word has the SEV-SNP bit, so it must be set
    // before a test relies on them.
    sev_status_value = hv->sev_status();
    touch_validated_pages = 1;
    // A registered GHCB page stays registered across page-state changes.
    registered = page();
    hv->rmp.set(registered, 0x1000, cc::page_state::shared);
    host::fake().msrs[MSR_GHCB] = registered;
    hv->registered_ghcb = registered;
  }
  // Keeps the page-state requests and PVALIDATEs in the order they happened and drops the rest of
  // the log. The detail is 1 for private and 2 for shared in a request, 1 for validate and 0 for
  // rescind in a PVALIDATE.
  std::vector<std::pair<cc::cc_event::kind_t, u64>> steps() const {
    std::vector<std::pair<cc::cc_event::kind_t, u64>> out;
    for (const auto &e : hv->log)
      if (e.kind == cc::cc_event::psc || e.kind == cc::cc_event::pvalidate) out.push_back({e.kind, e.detail});
    return out;
  }
};

// PVALIDATE works on a page that belongs to the guest. It must therefore rescind before the
// hypervisor makes the page shared, and validate only after the hypervisor has made it private;
// swapping either pair breaks the sequence expected below.
TEST_F(PageState, SharedAfterRescindingPrivateBeforeValidating) {
  u64 pg = page();
  hv->rmp.guard(pg, 0x1000);
  snp_make_page_shared(pg);
  EXPECT_EQ(hv->rmp.state(pg), cc::page_state::shared);
  snp_make_page_private(pg);
  EXPECT_EQ(hv->rmp.state(pg), cc::page_state::private_validated);
  using k = cc::cc_event;
  EXPECT_EQ(steps(), (std::vector<std::pair<k::kind_t, u64>>{
                         {k::pvalidate, 0}, {k::psc, 2}, {k::psc, 1}, {k::pvalidate, 1}}));
  EXPECT_EQ(host::fake().msrs[MSR_GHCB], registered);
}

// The request names the frame by bits 51:12 of the address. Giving a page
// up reads none of its bytes, so one far above host memory will do.
TEST_F(PageState, AHighPageIsNamedInFull) {
  u64 pa = 1ull << 51 | 1ull << 48 | 0x5000;
  snp_make_page_shared(pa);
  // The operation sits in bits 55:52, right above the frame, and 2 means shared: the whole request
  // is 0x0029000000005014. A frame mask one bit too narrow would lose bit 51.
  EXPECT_EQ(hv->msr_requests(), std::vector<u64>{0x014 | pa | 2ull << 52});
  EXPECT_EQ(hv->rmp.state(pa), cc::page_state::shared);
}

// Where the processor asks for it, a newly validated page is read so that
// no stale cache line of it survives; elsewhere it is left alone.
TEST_F(PageState, ValidatedPagesAreTouchedOnlyWhereTheProcessorAsks) {
  hv->rmp.watch_touches = true;
  for (u8 touch : {1, 0}) {
    SCOPED_TRACE(touch ? "touch asked for" : "no touch");
    touch_validated_pages = touch;
    u64 pg = page();
    // Making a page private that is already validated would change nothing and end the guest, so
    // the page starts out shared.
    hv->rmp.set(pg, 0x1000, cc::page_state::shared);
    hv->rmp.guard(pg, 0x1000);
    hv->rmp.touched.clear();
    snp_make_page_private(pg);
    EXPECT_EQ(hv->rmp.touched, touch ? std::vector<u64>{pg} : std::vector<u64>{});
  }
}

TEST_F(PageState, NothingChangesOutsideSnp) {
  sev_status_value = SEV_STATUS_SEV | SEV_STATUS_ES;
  snp_make_page_shared(page());
  snp_make_page_private(page());
  EXPECT_TRUE(hv->log.empty());
}

TEST_F(PageState, ARefusedChangeEndsTheGuest) {
  // The first refusal has another answer code; the second has the right code, 0x015, but an error
  // in its upper half. Both hit the request that precedes PVALIDATE, hence code 1 and not 2.
  for (u64 refusal : {u64(0x016), u64(0x015 | 1ull << 32)}) {
    hv->faults.msr_answer = [&](u64, u64) { return refusal; };
    EXPECT_EQ(termination_of([&] { snp_make_page_private(page()); }), ends(1, 1));
  }
}

TEST_F(PageState, AcceptingARange) {
  // Offsets count from a four-page block, and pages is how many must end up validated. An
  // unaligned start or end is refused before the first page is touched, so a page and a half
  // changes none.
  struct range_case {
    const char *name;
    u64 start_off, end_off;
    reason result;
    size_t pages;
  };
  const range_case cases[] = {
      {"empty", 0x1000, 0x1000, std::nullopt, 0},
      {"start above end", 0x2000, 0x1000, std::nullopt, 0},
      {"two pages", 0, 0x2000, std::nullopt, 2},
      {"a page and a half", 0, 0x1800, ends(1, 2), 0},
      {"unaligned start", 0x800, 0x2000, ends(1, 2), 0},
  };
  u64 base = mem.alloc(0x4000, 0x1000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hv->log.clear();
    host::fake().msrs[MSR_GHCB] = registered;
    hv->rmp.set(base, 0x4000, cc::page_state::shared);
    hv->rmp.guard(base, 0x4000);
    EXPECT_EQ(termination_of([&] { snp_accept_range(base + c.start_off, base + c.end_off); }), c.result);
    EXPECT_EQ(steps().size(), 2 * c.pages);
    for (size_t i = 0; i < c.pages; i++) EXPECT_EQ(hv->rmp.state(base + i * 0x1000), cc::page_state::private_validated);
    // The page right behind the accepted ones must be untouched: the third for two pages, the
    // first when nothing was accepted.
    EXPECT_EQ(hv->rmp.state(base + c.pages * 0x1000), cc::page_state::shared);
    if (!c.result) { EXPECT_EQ(host::fake().msrs[MSR_GHCB], registered); }
  }
}

// Below VMPL0 the SVSM validates: its calling area carries the request.
struct SvsmValidation : SevGuest {
  u64 caa = 0;
  void SetUp() override {
    SevGuest::SetUp();
    platform(snp(2));
    sev_status_value = hv->sev_status();
    caa = page();
    hv->use_svsm(caa);
    snp_vmpl = 2;
    svsm_caa_pa = caa;
  }
};

TEST_F(SvsmValidation, RetriesWhileBusyOrIncomplete) {
  // The answers are handed out in order as RAX, and once they run out the call succeeds. Busy or
  // incomplete costs one more call, so two busy answers make three calls; another error ends the
  // guest without a retry.
  struct script {
    const char *name;
    std::vector<u64> answers;
    reason result;
    unsigned calls;
  };
  const script cases[] = {
      {"at once", {}, std::nullopt, 1},
      {"busy twice", {cc::SVSM_ERR_BUSY, cc::SVSM_ERR_BUSY}, std::nullopt, 3},
      {"incomplete", {cc::SVSM_ERR_INCOMPLETE}, std::nullopt, 2},
      {"an error", {cc::SVSM_ERR_PVALIDATE_BASE + 1}, ends(1, 2), 1},
      {"busy, then an error", {cc::SVSM_ERR_BUSY, cc::SVSM_ERR_INVALID_PARAMETER}, ends(1, 2), 2},
  };
  const u64 registered = page();  // a GHCB page registered before
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hv->svsm.calls = 0;
    hv->svsm.scripted_rax.assign(c.answers.begin(), c.answers.end());
    u64 pg = page();
    hv->rmp.set(pg, 0x1000, cc::page_state::shared);
    host::fake().msrs[MSR_GHCB] = registered;
    EXPECT_EQ(termination_of([&] { snp_make_page_private(pg); }), c.result);
    EXPECT_EQ(hv->svsm.calls, c.calls);
    if (c.result) continue;
    EXPECT_EQ(hv->rmp.state(pg), cc::page_state::private_validated);
    EXPECT_EQ(host::fake().msrs[MSR_GHCB], registered);  // still registered
  }
}

TEST_F(SvsmValidation, AnSvsmThatNeverRunsOrAnswersWronglyEndsTheGuest) {
  hv->svsm.runs = false;
  u64 pg = page();
  EXPECT_EQ(termination_of([&] { snp_pvalidate_4k(pg, pg, true, reinterpret_cast<u8 *>(caa), caa); }), ends(1, 2));
  // Registers that come back as they went in may read as success: the
  // call-pending flag still set tells that the SVSM never ran.
  svsm_call quiet{reinterpret_cast<u8 *>(caa), {0, 0, 0, 0, 0}, {}};
  EXPECT_EQ(svsm_call_msr(&quiet), -22);
  hv->svsm.runs = true;
  for (u64 wrong : {u64(0x015), u64(0x017 | 1ull << 32)}) {
    // Page-state requests keep their real answers. Making a page shared rescinds it first, so the
    // spoiled run-at-VMPL answer is met before any page-state request and the guest ends with code
    // 2.
    hv->faults.msr_answer = [&](u64 request, u64 answer) { return request == 0x016 ? wrong : answer; };
    EXPECT_EQ(termination_of([&] { snp_make_page_shared(page()); }), ends(1, 2));
  }
}

TEST_F(SvsmValidation, InterruptsAreOffDuringTheCallAndComeBackAsTheyWere) {
  for (bool enabled : {true, false}) {
    host::fake().interrupts_enabled = enabled;
    // Starts as true so that the check below fails if the hook never sees the request.
    bool during = true;
    hv->faults.msr_answer = [&](u64 request, u64 answer) {
      if (request == 0x016) during = host::fake().interrupts_enabled;
      return answer;
    };
    u64 pg = page();
    snp_pvalidate_4k(pg, pg, false, reinterpret_cast<u8 *>(caa), caa);
    EXPECT_FALSE(during);
    EXPECT_EQ(host::fake().interrupts_enabled, enabled);
  }
}

TEST_F(SvsmValidation, TheRequestNamesThePage) {
  u64 pg = page();
  snp_pvalidate_4k(pg, pg, false, reinterpret_cast<u8 *>(caa), caa);
  ASSERT_EQ(hv->svsm.validated.size(), 1u);
  EXPECT_EQ(hv->svsm.validated[0].page, pg);
  EXPECT_FALSE(hv->svsm.validated[0].validate);
  EXPECT_EQ(hv->log.back().value, 1u);        // RAX: core protocol, PVALIDATE
  EXPECT_EQ(hv->log.back().detail, caa + 8);  // RCX: the request
}

TEST_F(SvsmValidation, TheGhcbFormLeavesTheFlagToTheCaller) {
  for (bool runs : {true, false}) {
    hv->svsm.runs = runs;
    hv->svsm.scripted_rax = {0x1234};
    host::fake().msrs[MSR_GHCB] = 0x016;  // the caller's run-at-VMPL request
    svsm_call call{reinterpret_cast<u8 *>(caa), {7, 8, 9, 10, 11}, {}};
    u8 pending = 0;
    // Moves the call-pending flag out of the calling area into pending and leaves 0 behind. When
    // the SVSM did not run, RAX comes back as the 7 that went in, so the caller has to look at
    // pending before it uses the result.
    svsm_call_ghcb(&call, &pending);
    EXPECT_EQ(pending, runs ? 0 : 1);
    EXPECT_EQ(reinterpret_cast<u8 *>(caa)[0], 0);
    EXPECT_EQ(call.out.rax, runs ? 0x1234u : 7u);
    EXPECT_EQ(call.out.r9, 11u);
  }
}

TEST_F(SevGuest, SvsmResults) {
  struct result {
    u64 rax;
    int errno_value;
  };
  for (auto c : {result{0, 0}, result{0x80000000, -11}, result{0x80000007, -11}, result{0x80000001, -22},
                 result{0x80001010, -22}, result{1, -22}}) {
    svsm_call call{};
    call.out.rax = c.rax;
    EXPECT_EQ(svsm_result_to_errno(&call), c.errno_value) << std::hex << c.rax;
  }
}

TEST_F(SevGuest, GhcbRegistration) {
  auto &p = platform(snp());
  auto *g = reinterpret_cast<ghcb *>(page());
  ghcb_msr_register(g);
  EXPECT_EQ(p.registered_ghcb, reinterpret_cast<u64>(g));
  // Registration counts as done when both the frame and the answer code match. Adding 0x1000 names
  // the next page, adding 1 changes the code.
  for (u64 delta : {u64(0x1000), u64(1)}) {  // another page; another answer code
    p.faults.msr_answer = [&](u64, u64 answer) { return answer + delta; };
    EXPECT_EQ(termination_of([&] { ghcb_msr_register(g); }), ends(1, 0));
  }
}

TEST_F(SevGuest, ExitResults) {
  // The low half of info1 picks the outcome, and 1 means that info2 describes an exception: vector
  // in bits 7:0, type in 10:8, bit 11 for an error code, bit 31 for valid, the error code in the
  // upper half. So 0x80000b0d is a valid exception 13 with an error code, and 0x8000030d the same
  // without one.
  struct exit_case {
    const char *name;
    u64 info1, info2;
    int result;
    u64 vector, error_code;
  };
  const exit_case cases[] = {
      {"done", 0, 0, VC_DONE, 0, 0},
      {"only bits above 31", 0xffffffff00000000ull, 0, VC_DONE, 0, 0},
      {"#GP with its error code", 1, 0x1234ull << 32 | 0x80000b0d, VC_EXCEPTION, 13, 0x1234},
      {"#GP without bit 11", 1, 0x1234ull << 32 | 0x8000030d, VC_EXCEPTION, 13, 0},
      {"#UD", 1, 0x80000306, VC_EXCEPTION, 6, 0},
      {"a page fault", 1, 0x80000b0e, VC_HV_FAILED, 0, 0},
      {"not marked valid", 1, 0x0000030d, VC_HV_FAILED, 0, 0},
      {"an interrupt, not an exception", 1, 0x8000000d, VC_HV_FAILED, 0, 0},
      {"malformed input", 2, 1, VC_HV_FAILED, 0, 0},
  };
  auto *g = reinterpret_cast<ghcb *>(page());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g->sw_exitinfo1 = c.info1;
    g->sw_exitinfo2 = c.info2;
    vc_context ctx{};
    EXPECT_EQ(ghcb_check_exit_result(g, &ctx), c.result);
    EXPECT_EQ(ctx.exception_vector, c.vector);
    EXPECT_EQ(ctx.exception_error_code, c.error_code);
  }
}

TEST_F(SevGuest, AnExitThroughThePage) {
  auto &p = platform(snp());
  ghcb_protocol_version = 2;
  host::fake().tsc = 0x1122334455667788ull;
  auto *g = reinterpret_cast<ghcb *>(page());
  p.rmp.set(reinterpret_cast<u64>(g), 0x1000, cc::page_state::shared);
  ghcb_msr_register(g);
  g->usage = 7;
  vc_context ctx{};
  EXPECT_EQ(ghcb_nae_call(g, &ctx, 0x6e, 0, 0), VC_DONE);
  EXPECT_TRUE(ghcb_valid(g, &g->rax) && ghcb_valid(g, &g->rdx));
  EXPECT_EQ(g->rax, 0x55667788u);
  EXPECT_EQ(g->rdx, 0x11223344u);
  EXPECT_EQ(g->usage, 0u);
  EXPECT_EQ(g->protocol_version, 2u);

  // Clears the marks left by the first exit, so the second starts from an empty bitmap.
  std::memset(g->valid_bitmap, 0, sizeof g->valid_bitmap);
  EXPECT_EQ(ghcb_nae_call(g, &ctx, 0x7f, 0, 0), VC_HV_FAILED);  // an exit nobody serves
}

}  // namespace
}  // namespace boot::test
