// Module benchmarks load their module as a user does: from the build's module
// directory, its signature checked against the build's certificate.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "tavik/kernel_log.h"
#include "tavik/module_host.h"

namespace bench {

// The module host with NAME.ko loaded, or null after saying why not.
inline tavik::host::module_host* load_module(const std::string& name, const std::vector<std::string>& args = {}) {
  auto& h = tavik::host::module_host::get();
  h.set_certificate(TAVIK_BENCH_CERT);
  h.set_module_directory(TAVIK_BENCH_MODULE_DIR);
  if (auto r = h.load_file(std::string(TAVIK_BENCH_MODULE_DIR) + "/" + name + ".ko", args); !r) {
    std::fprintf(stderr, "cannot load %s.ko: %s\n%s", name.c_str(), r.message.c_str(),
                 tavik::host::kernel_log_text().c_str());
    return nullptr;
  }
  return &h;
}

}  // namespace bench
