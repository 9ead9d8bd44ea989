// The 8390 core, loaded from its module file, driving a simulated NE-style
// card whose chip is QEMU's NE2000 (through the bridge) or our own model.
// A test runs one scenario on each chip in turn and compares what the two
// gave; where they differ by design, the test says which and why.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "boards/ne_card.h"
#include "ne8390_support.h"

namespace tavik::test {

using boards::ne_chip;
using outcome = boards::ne_card::rx_outcome;

// station, broadcast and frame_to come from the 8390 tests' support.
inline const bytes stranger = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

inline const char* chip_name(ne_chip chip) { return chip == ne_chip::qemu ? "QEMU's NE2000" : "our model"; }

// QEMU's card gives no reason for a frame it does not store; our model does.
inline bool stored(outcome o) { return o == outcome::stored; }

// The counters that are not zero, one "name value" a line: comparable, and
// readable when a comparison fails.
inline std::string counters(const netdev_counters& s) {
  std::string text;
  const auto* values = reinterpret_cast<const u64*>(&s);
  for (size_t i = 0; i < std::size(host::net_device_stat_names); ++i)
    if (values[i]) text += std::string(host::net_device_stat_names[i]) + " " + std::to_string(values[i]) + "\n";
  return text;
}

struct run_options {
  std::vector<std::string> load_args;
  boards::sim_ne_board::options board;
};

// One chip's run: a fresh host, 8390.ko loaded, the card plugged in and its
// device registered. Ends with the card removed and the module unloaded, and
// fails the test when the bridge broke on the way.
class chip_run {
 public:
  chip_run(ne_chip chip, const run_options& options) : chip(chip) {
    auto& h = fresh_host();
    host::reset_netdev_host();
    host::reset_irq_lines();
    auto r = h.load_file(module_path("8390"), options.load_args);
    if (!r) {
      ADD_FAILURE() << r.message << "\n" << host::kernel_log_text();
      return;
    }
    if (int err = card.plug(options.board, chip)) {
      ADD_FAILURE() << chip_name(chip) << ": plugging the card failed (" << err << ") " << card.fault();
      return;
    }
    dev = card.dev();
    ei = card.board.ei();
  }

  ~chip_run() {
    card.unplug();
    EXPECT_EQ(card.fault(), "") << chip_name(chip);
    host::reset_irq_lines();
    host::module_host::get().unload_all();
    host::reset_netdev_host();
  }

  bool ready() const { return dev != nullptr; }

  void open() { EXPECT_EQ(host::dev_open(dev), 0) << chip_name(chip) << host::kernel_log_text(); }

  // Frames the core handed up since the last call.
  std::vector<bytes> received() {
    std::vector<bytes> out;
    for (auto& f : host::received_frames()) out.push_back(f.bytes);
    host::received_frames().clear();
    return out;
  }

  netdev_counters stats() { return *host::dev_get_stats(dev); }

  // The host's interrupt line held off, as a busy processor would.
  void hold_line() { disable_irq_nosync(static_cast<unsigned>(dev->irq)); }
  void release_line() { enable_irq(static_cast<unsigned>(dev->irq)); }

  ne_chip chip;
  boards::ne_card card;
  netdev_record* dev = nullptr;
  ei_private* ei = nullptr;
};

// Runs `scenario` (chip_run& -> a record) on our model, then on QEMU's card.
template <class Scenario>
auto on_both(Scenario scenario, const run_options& options = {}) {
  using record = decltype(scenario(std::declval<chip_run&>()));
  std::pair<record, record> results;
  {
    SCOPED_TRACE("our model");
    chip_run model(ne_chip::model, options);
    if (model.ready()) results.first = scenario(model);
  }
  {
    SCOPED_TRACE("QEMU's NE2000");
    chip_run qemu(ne_chip::qemu, options);
    if (qemu.ready()) results.second = scenario(qemu);
  }
  return results;
}

}  // namespace tavik::test
