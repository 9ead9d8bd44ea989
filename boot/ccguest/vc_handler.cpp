// #VC handling as a machine that is no SEV-ES guest sees it: there is no GHCB
// page and nothing unsupported to report. A #VC cannot arrive there, so the
// handlers stop the machine should one ever do.
#include "ccguest/vc_handler.h"

#include "boot/processor.h"

namespace boot {

alignas(4096) u8 boot_ghcb_page[4096];

void vc_early_cpuid_handler(exception_frame *, u64) { cpu::halt_forever(); }
void vc_boot_handler(exception_frame *, u64) { cpu::halt_forever(); }
bool is_ghcb_page(u64) { return false; }
void ghcb_page_teardown() {}
void snp_report_unsupported_and_halt() {}

}  // namespace boot
