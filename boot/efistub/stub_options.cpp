#include "stub_options.h"

namespace boot {

// Only the stub's option parser can turn this off ("efi=nosoftreserve"); on
// the legacy roads it never runs, so the answer there is always yes.
bool soft_reserve_enabled() { return true; }

}  // namespace boot
