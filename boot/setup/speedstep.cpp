// Intel SpeedStep: what the BIOS tells about the processor's performance
// states, kept for the kernel as the BIOS answers, carry or not.
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

void speedstep_query() {
  bios_regs r;
  bios_regs_init(&r);
  r.eax = 0xe980;
  r.edx = 0x47534943;  // "GSIC"
  bios_call(0x15, &r, &r);
  const u32 ist[4] = {r.eax, r.ebx, r.ecx, r.edx};
  memcpy(params().ist_info, ist, sizeof ist);
}

}  // namespace boot::setup
