// The firmware's measurement log, copied into a configuration table for the
// kernel.
#pragma once

namespace boot {

void install_event_log_table();

}  // namespace boot
