// A simulated NE-style card with its board driver, and the chip that answers
// the card's ports: our own 8390 model, or QEMU's NE2000 reached through the
// bridge (host/qemu_bridge). The driver is the same either way; everything
// that plays the wire side goes through here, so a scenario runs against
// either chip.
#pragma once
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "boards/sim_ne_board.h"
#include "qemu_bridge/remote_chip.h"

namespace tavik::boards {

enum class ne_chip { model, qemu };

class ne_card {
 public:
  using bytes = std::vector<uint8_t>;
  // What became of a frame from the wire. QEMU's card does not tell why it
  // did not store one (its filter, stopped, no room), so with it a frame is
  // stored or dropped.
  enum class rx_outcome { stored, dropped, stopped, loopback, runt, filtered, monitored, overrun };
  static const char* name(rx_outcome o);

  ne_card() = default;
  ne_card(const ne_card&) = delete;
  ne_card& operator=(const ne_card&) = delete;
  ~ne_card() { unplug(); }

  // Starts QEMU when the chip is QEMU's and routes the card's ports to it,
  // then probes the board. 0 or a negative error number; fault() says more
  // when the bridge did not come up.
  int plug(const sim_ne_board::options& options, ne_chip chip);
  void unplug();
  // Ends QEMU without a word to the driver; the card's ports then read as
  // all ones. For a host that exits with the card still plugged in.
  void power_off();

  sim_ne_board board;
  ne_chip chip() const { return chip_; }
  netdev_record* dev() const { return board.dev(); }

  // A frame arrives from the wire; an edge it raises has reached the host's
  // interrupt line when this returns.
  rx_outcome receive(std::span<const uint8_t> frame);
  // The frames the card put on the wire since the last call, in order; from
  // QEMU's card it waits (boundedly) until `want` are there.
  std::vector<bytes> transmitted(size_t want = 0);
  // Ends the transmission under way: our model at the host's word, QEMU's
  // card did so by itself as it began, so there only its edge is brought in.
  void complete_transmit();
  // Every edge the card raised so far reaches the host's interrupt line.
  void settle();

  // Chip state read beside the driver, for comparing the two chips.
  bool started();
  uint8_t bnry();
  uint8_t curr();
  std::array<uint8_t, 8> mar();

  // Why the bridge broke; empty while it works, and always for our model.
  std::string fault() const;

 private:
  uint8_t remote_in(uint8_t offset);
  uint8_t remote_register(uint8_t page, uint8_t offset);

  ne_chip chip_ = ne_chip::model;
  std::unique_ptr<bridge::qemu_machine> machine_;
  std::unique_ptr<bridge::remote_chip> remote_;
  size_t model_sent_taken_ = 0;  // our model's frames transmitted() returned already
};

}  // namespace tavik::boards
