// libFuzzer target over the module loader: any bytes, signed or not, must be
// refused with a message or loaded and unloaded, never crash, and leave
// nothing mapped. Signature checking is off so that the fuzzer reaches the
// ELF, binding and relocation code; entry points are not run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tavik/kernel_log.h"
#include "tavik/module_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& host = tavik::host::module_host::get();
  tavik::host::load_options opt;
  opt.verify_signature = false;
  opt.call_init = false;
  auto r = host.load({data, size}, {}, opt);
  static const bool verbose = std::getenv("TAVIK_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "load: %d %s\n", r.error, r.message.c_str());
  if (r) host.unload(r.module->name, false);
  if (!host.modules().empty() || host.mapped_bytes() != 0) {
    std::fprintf(stderr, "module memory left behind\n");
    std::abort();
  }
  tavik::host::clear_kernel_log();
  return 0;
}
