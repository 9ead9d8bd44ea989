// Puts the confidential-guest globals back to their values at load. Kept
// free of gtest so the libFuzzer targets share it with the unit tests.
#pragma once
#include <cstring>

#include "boot/globals.h"
#include "boot_globals.h"
#include "ccguest/ghcb_protocol.h"
#include "ccguest/sev_setup.h"
#include "ccguest/snp_cpuid.h"

namespace boot::test {

inline void reset_cc_globals() {
  reset_paging_globals();
  sev_status_value = 0;
  ghcb_protocol_version = 0;
  touch_validated_pages = 0;
  snp_vmpl = 0;
  svsm_caa_pa = 0;
  snp_detected = 0;
  cc_blob_pa = 0;
  cbit_probe_word = 0;
  cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
  std::memset(snp_cpuid_page_address(), 0, sizeof(snp_cpuid_page));
}

}  // namespace boot::test
