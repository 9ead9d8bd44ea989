// The stub's globals put back to their values at load, for the gtest cases
// against the simulated firmware and for the fuzz targets alike.
#pragma once
#include "boot/globals.h"
#include "efistub/firmware.h"
#include "efistub/initrd.h"
#include "efistub/load_options.h"
#include "efistub/message.h"
#include "efistub/paging_depth.h"
#include "efistub/placement.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"

namespace boot::test {

// The stub's globals as they are when the image is loaded.
inline void reset_stub_globals() {
  stub_system_table = nullptr;
  firmware_is_64bit = 1;
  stub_log_level = 5;
  stub_nokaslr = stub_noinitrd = stub_no5lvl = 0;
  stub_mem_encrypt = 0;
  stub_nochunk = stub_nosoftreserve = stub_disable_early_pci_dma = 0;
  load_option_warned = {};
  devpath_from_text_cached = nullptr;
  stub_loaded_image = nullptr;
  stub_dxe_services = nullptr;
  stub_memory_attribute = nullptr;
  paging_trampoline_page = 0;
  memory_limit_option = nullptr;
  firmware::exit_boot_services_called = false;
}

}  // namespace boot::test
