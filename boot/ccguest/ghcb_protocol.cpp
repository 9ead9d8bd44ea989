// Page-state changes of an SEV-SNP guest. Outside such a guest a page's
// encryption bit is all there is to change, so both are empty here until the
// GHCB protocols arrive.
#include "ccguest/ghcb_protocol.h"

namespace boot {

void snp_make_page_shared(u64) {}
void snp_make_page_private(u64) {}

}  // namespace boot
