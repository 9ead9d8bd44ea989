// Front-end commands that plug simulated C2 boards into the loaded core
// module, and list their ports. A board keeps the port record core gave
// it, so while any board is plugged in core is pinned: it cannot be
// unloaded (and its records freed) under the boards.
#include <cstdio>
#include <map>
#include <memory>

#include "boards/c2port_board.h"
#include "tavik/host_commands.h"
#include "tavik/module_pin.h"
#include "tavik/types.h"  // TAVIK_UNIQUE

namespace tavik::host {
namespace {

std::map<std::string, std::unique_ptr<boards::c2port_board>>& boards() {
  static std::map<std::string, std::unique_ptr<boards::c2port_board>> b;
  return b;
}

// The boards' driver stands for a board driver module that uses core.
module_pin& core_pin() {
  static module_pin pin("c2port-board");
  return pin;
}

constexpr unsigned long max_flash_bytes = 16u << 20;

int add_board(const std::vector<std::string>& a) {
  unsigned long bytes, blocks, dev_id = 0x16, rev_id = 0x01;
  if (a.size() == 4) return usage_error("c2port-board", "DEVICE_ID and REVISION_ID come together");
  if (!parse_number(a[1], bytes, 0, 0xffff) || !parse_number(a[2], blocks, 0, 0xffff))
    return usage_error("c2port-board", "BLOCK_BYTES and BLOCKS must be numbers up to 0xffff");
  // The simulated flash is allocated whole.
  if (bytes * blocks > max_flash_bytes)
    return usage_error("c2port-board", "BLOCK_BYTES times BLOCKS must be at most " + std::to_string(max_flash_bytes) +
                                           " bytes of flash");
  if (a.size() == 5 && (!parse_number(a[3], dev_id, 0, 0xff) || !parse_number(a[4], rev_id, 0, 0xff)))
    return usage_error("c2port-board", "DEVICE_ID and REVISION_ID must be numbers up to 0xff");
  if (boards().count(a[0])) return std::fprintf(stderr, "c2port-board: %s exists\n", a[0].c_str()), 1;
  auto b = std::make_unique<boards::c2port_board>(bytes, blocks, dev_id, rev_id);
  if (long err = b->attach(module_host::get(), a[0].c_str()))
    return std::fprintf(stderr, "c2port-board %s: %s (is core loaded?)\n", a[0].c_str(), error_text(err).c_str()), 1;
  std::printf("%s: port %s\n", a[0].c_str(), b->files().c_str());
  boards()[a[0]] = std::move(b);
  core_pin().hold("core");
  return 0;
}

// Removes the board's port; fails when the target saw the protocol broken.
int remove_board(const std::vector<std::string>& a) {
  auto it = boards().find(a[0]);
  if (it == boards().end()) return std::fprintf(stderr, "c2port-remove: no board %s\n", a[0].c_str()), 1;
  auto& b = *it->second;
  b.detach(module_host::get());
  int rc = 0;
  for (auto& v : b.target.violations()) {
    std::fprintf(stderr, "c2port-remove %s: C2 protocol violation: %s\n", a[0].c_str(), v.c_str());
    rc = 1;
  }
  if (b.low_with_irqs_on || b.interleaved) {
    std::fprintf(stderr, "c2port-remove %s: %u clock lows with interrupts on, %u interleaved frames\n", a[0].c_str(),
                 b.low_with_irqs_on.load(), b.interleaved.load());
    rc = 1;
  }
  boards().erase(it);
  if (boards().empty()) core_pin().release();
  return rc;
}

// Each board's port is unregistered while core is still there to take it.
void remove_all_boards() {
  for (auto& [name, b] : boards()) b->detach(module_host::get());
  boards().clear();
  core_pin().release();
}

void list_boards() {
  for (auto& [name, b] : boards())
    std::printf("%s (C2 board %s, %zu bytes of flash, %llu strobes)\n", b->files().c_str(), name.c_str(),
                b->target.flash.size(), static_cast<unsigned long long>(b->target.strobes()));
}

}  // namespace

TAVIK_HOST_COMMAND("c2port-board", "NAME BLOCK_BYTES BLOCKS [DEVICE_ID REVISION_ID]: register a simulated C2 board",
                   add_board);
TAVIK_HOST_COMMAND("c2port-remove", "NAME: unregister a simulated C2 board", remove_board);
TAVIK_DEVICE_LISTER(list_boards);
TAVIK_AT_RUN_END(remove_all_boards);

}  // namespace tavik::host
