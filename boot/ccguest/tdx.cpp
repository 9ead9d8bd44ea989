// Outside a TDX guest the native port instructions stay in the port-I/O table.
#include "ccguest/tdx.h"

namespace boot {

void tdx_detect_bind_io() {}

}  // namespace boot
