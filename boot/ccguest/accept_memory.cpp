// Memory that the firmware left unaccepted is accepted by the TDX module in
// a TDX guest and by page-state change and validation in an SEV-SNP guest;
// a machine that is neither cannot have any, so being asked is fatal there.
#include "ccguest/accept_memory.h"

#include "ccguest/ghcb_protocol.h"
#include "ccguest/sev_setup.h"
#include "ccguest/tdx.h"
#include "lib/console.h"

namespace boot {

u8 tdx_detected, tdx_probed;

void accept_memory_range(u64 start, u64 end) {
  if (!tdx_probed) {
    tdx_detected = tdx_guest_detected();
    tdx_probed = 1;
  }
  if (tdx_detected) {
    if (!tdx_accept_range(start, end)) boot_fatal_fmt("TDX: Failed to accept memory\n");
  } else if (snp_guest_detected()) {
    snp_accept_range(start, end);
  } else {
    boot_fatal("Cannot accept memory: unknown platform\n");
  }
}

}  // namespace boot
