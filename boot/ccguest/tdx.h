// Intel TDX guest support: port I/O by hypercall.
#pragma once

namespace boot {

void tdx_detect_bind_io();

}  // namespace boot
