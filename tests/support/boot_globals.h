// Puts the globals the boot subsystems share back to their values at load,
// so one test's paging depth or encryption bit never leaks into the next.
#pragma once
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/entry32_tables.h"
#include "decompressor/ident_map.h"
#include "decompressor/idt.h"
#include "lib/console.h"
#include "lib/cpu_features.h"

inline void reset_paging_globals() {
  boot::encryption_mask = 0;
  boot::physical_address_mask = 0x000fffffffffffffull;
  boot::five_level_paging = 0;
  boot::top_level_shift = 39;
  boot::level4_entries = 1;
}

// The fault path's state as at load: no identity map of the image's own in
// force, no fault report begun, no 32-bit entry tables, no block in use.
inline void reset_fault_globals() {
  boot::ident_map_in_force = 0;
  boot::early_fault_report_started = 0;
  boot::entry32_tables_built = 0;
  boot::active_boot_params = nullptr;
}

// A fresh processor: the fake's state, the capability words probed from it,
// and a port table with every slot empty (native), as at load.
inline void reset_processor_state() {
  boot::host::reset_fake_processor();
  boot::cpu_capabilities = {};
  boot::port_io_table = {};
}
