// libFuzzer target over tavik-host scripts. Each input is a script, run
// against the real signed modules and the chip models as `tavik-host run`
// runs one, except that a failing command does not end it, and ended as a
// run ends. Whatever the commands, nothing may crash
// or trip a sanitizer, and the run's end must leave the host as it found
// it: nothing that left_after_run() names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tavik/cli/script.h"
#include "tavik/host_commands.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/module_host.h"
#include "tavik/netdev_host.h"
#include "tavik/virtual_time.h"

using namespace tavik::host;

namespace {

// Refuses a command's call, as the command would refuse it, when `out_of_bounds`
// says so: no QEMU machine is started, and the counts whose cost grows with
// them stay small enough that every input runs quickly.
void bound(const std::string& command, std::function<bool(const std::vector<std::string>&)> out_of_bounds) {
  command_fn& run = host_commands().at(command).run;
  run = [command, out_of_bounds, original = run](const std::vector<std::string>& a) {
    if (!out_of_bounds(a)) return original(a);
    std::fprintf(stderr, "%s: not while fuzzing\n", command.c_str());
    return 1;
  };
}

bool above(const std::string& text, unsigned long most) {
  unsigned long n;
  return parse_number(text, n) && n > most;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_host::get().set_certificate(TAVIK_FUZZ_CERT);
  set_front_end_module_dir(TAVIK_FUZZ_MODULE_DIR);
  set_log_echo(false);
  bound("ne-card", [](auto& a) {
    for (auto& w : a)
      if (w == "chip=qemu") return true;
    return false;
  });
  bound("link-xmit", [](auto& a) { return above(a[1], 10000); });
  // Every transfer through a C2 port is bounded by its flash.
  bound("c2port-board", [](auto& a) {
    unsigned long bytes, blocks;
    return parse_number(a[1], bytes, 0, 0xffff) && parse_number(a[2], blocks, 0, 0xffff) && bytes * blocks > 4096;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line by line, each a script of its own: a script stops at its first
  // failing command, and the commands after a refusal matter as much.
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::istringstream line(text.substr(at, end - at));
    run_script(line, "input", false);
    at = end + 1;
  }
  end_run();

  for (auto& what : left_after_run()) {
    std::fprintf(stderr, "fuzz_host_script: the run's end left %s\n", what.c_str());
    std::abort();
  }

  clear_kernel_log();
  reset_virtual_time();
  reset_netdev_host();
  seed_random_bytes(1);
  return 0;
}
