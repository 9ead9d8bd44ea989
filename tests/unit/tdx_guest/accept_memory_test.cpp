// The acceptance dispatcher: the TDX module inside a TDX guest, page-state
// change and validation in an SEV-SNP guest, and a fatal stop anywhere else.
#include "cc/tdx_module.h"
#include "ccguest/accept_memory.h"
#include "sev_guest.h"

namespace boot::test {
namespace {

constexpr u64 M2 = 0x200000;

struct AcceptMemory : SevGuest {
  void SetUp() override {
    SevGuest::SetUp();
    tdx_probed = tdx_detected = 0;
  }
};

TEST_F(AcceptMemory, TdxIsAskedOnceWhetherItIsThere) {
  cc::tdx_module tdx;
  tdx.add_pending(0, 4 * M2);
  unsigned cpuid_before = host::fake().cpuid_calls;
  accept_memory_range(0, 2 * M2);
  accept_memory_range(2 * M2, 4 * M2);
  EXPECT_EQ(host::fake().cpuid_calls - cpuid_before, 1u);
  EXPECT_EQ(tdx.accepts(), (std::vector<cc::page_accept>{
                               {0, 1, cc::TDX_SUCCESS}, {M2, 1, cc::TDX_SUCCESS}, {2 * M2, 1, cc::TDX_SUCCESS},
                               {3 * M2, 1, cc::TDX_SUCCESS}}));
}

TEST_F(AcceptMemory, TdxThatCannotAcceptStops) {
  cc::tdx_module tdx;  // nothing pending: every page is accepted already
  EXPECT_EQ(fatal_stop_message([] { accept_memory_range(0, 0x1000); }), "TDX: Failed to accept memory");
}

TEST_F(AcceptMemory, SnpChangesAndValidatesEachPage) {
  platform(snp());
  sev_status_value = hv->sev_status();
  u64 base = mem.alloc(0x3000, 0x1000);
  hv->rmp.set(base, 0x3000, cc::page_state::shared);
  hv->rmp.guard(base, 0x3000);
  accept_memory_range(base, base + 0x2000);
  EXPECT_EQ(hv->rmp.state(base), cc::page_state::private_validated);
  EXPECT_EQ(hv->rmp.state(base + 0x1000), cc::page_state::private_validated);
  EXPECT_EQ(hv->rmp.state(base + 0x2000), cc::page_state::shared);
}

// Only TDX and SEV-SNP guests have unaccepted memory; an SEV-ES guest or a
// plain machine asked to accept some stops.
TEST_F(AcceptMemory, AnyOtherMachineStops) {
  for (bool sev_es : {false, true}) {
    SCOPED_TRACE(sev_es ? "SEV-ES" : "no SEV");
    host::reset_fake_processor();
    tdx_probed = tdx_detected = snp_detected = 0;
    if (sev_es) platform({.es = true});
    EXPECT_EQ(fatal_stop_message([] { accept_memory_range(0x100000, 0x200000); }),
              "Cannot accept memory: unknown platform\n");
  }
}

}  // namespace
}  // namespace boot::test
