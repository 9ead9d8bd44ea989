/*
 * Puts one NE-style card in front of either of two chips and lets a scenario act on the wire side
 * without knowing which. plug() records the choice in chip_, and the calls for frames and chip
 * state branch on it: the model is asked directly, QEMU's card through machine_. With QEMU, the
 * machine has to run and remote_ has to be attached before the driver probes; unplug() takes these
 * down in reverse. Reading QEMU's paged registers switches pages behind the driver's back, so the
 * page found is restored afterwards.
 */
#include "boards/ne_card.h"

#include "8390.h"

namespace tavik::boards {
namespace {

using outcome = ne_card::rx_outcome;
outcome from_model(hw::ns8390::rx_outcome o) {
  switch (o) {
    case hw::ns8390::rx_outcome::stored: return outcome::stored;
    case hw::ns8390::rx_outcome::stopped: return outcome::stopped;
    case hw::ns8390::rx_outcome::loopback: return outcome::loopback;
    case hw::ns8390::rx_outcome::runt: return outcome::runt;
    case hw::ns8390::rx_outcome::filtered: return outcome::filtered;
    case hw::ns8390::rx_outcome::monitored: return outcome::monitored;
    case hw::ns8390::rx_outcome::overrun: return outcome::overrun;
  }
  return outcome::dropped;
}

}  // namespace

const char* ne_card::name(rx_outcome o) {
  switch (o) {
    case outcome::stored: return "stored";
    case outcome::dropped: return "dropped";
    case outcome::stopped: return "stopped";
    case outcome::loopback: return "loopback";
    case outcome::runt: return "runt";
    case outcome::filtered: return "filtered";
    case outcome::monitored: return "monitored";
    case outcome::overrun: return "overrun";
  }
  return "?";
}

// Fails with -5 when QEMU does not start, -16 when the ports cannot be routed, otherwise with the
// error of probe(). After a failed start machine_ is kept, so fault() can still tell why.
int ne_card::plug(const sim_ne_board::options& options, ne_chip chip) {
  chip_ = chip;
  if (chip == ne_chip::qemu) {
    bridge::machine_options m;
    m.io_base = options.io_base;
    m.irq = options.irq;
    m.address = options.address;
    machine_ = std::make_unique<bridge::qemu_machine>();
    if (!machine_->start(m)) return -5;
    remote_ = std::make_unique<bridge::remote_chip>(*machine_);
    if (!remote_->attach()) {
      unplug();
      return -16;
    }
  }
  int err = board.probe(options);
  if (err) unplug();
  return err;
}

// The driver goes first, while the chip can still answer its port accesses; remote_ was built on
// *machine_, so it goes before the machine stops.
void ne_card::unplug() {
  board.remove();
  remote_.reset();
  if (machine_) machine_->stop();
}

void ne_card::power_off() {
  if (machine_) machine_->stop();
}

std::string ne_card::fault() const { return machine_ ? machine_->error() : std::string(); }

// ---- The wire side ----------------------------------------------------------------

ne_card::rx_outcome ne_card::receive(std::span<const uint8_t> frame) {
  if (chip_ == ne_chip::model) return from_model(board.chip.receive(frame));
  // QEMU gives no verdict on a frame, so the current page register tells: 0x4d before and 0x4e
  // after means stored, 0x4d both times means dropped.
  uint8_t before = curr();
  if (!machine_->send_frame(frame)) return outcome::dropped;
  settle();
  return curr() != before ? outcome::stored : outcome::dropped;
}

std::vector<ne_card::bytes> ne_card::transmitted(size_t want) {
  if (chip_ == ne_chip::qemu) return machine_->sent_frames(want);
  std::vector<bytes> frames;
  auto& sent = board.chip.sent;
  // Frames already returned stay in `sent`: with five there and model_sent_taken_ at 3, this call
  // returns the last two.
  for (; model_sent_taken_ < sent.size(); ++model_sent_taken_) frames.push_back(sent[model_sent_taken_].bytes);
  return frames;
}

void ne_card::complete_transmit() {
  if (chip_ == ne_chip::model) board.chip.complete_transmit();
  else settle();
}

void ne_card::settle() {
  if (remote_) remote_->settle();
}

// ---- Chip state beside the driver --------------------------------------------------
//
// QEMU's card is read through the machine directly, not through the routed
// ports, so no edge reaches the host's line in the middle; the command
// register is put back as it was.

uint8_t ne_card::remote_in(uint8_t offset) {
  uint8_t v = 0xff;
  machine_->in(static_cast<uint16_t>(machine_->options().io_base + offset), 1, &v, 1);
  return v;
}

uint8_t ne_card::remote_register(uint8_t page, uint8_t offset) {
  uint16_t base = machine_->options().io_base;
  uint8_t cr = remote_in(E8390_CMD);
  // No remote DMA, start or stop unchanged, and never the transmit bit.
  uint8_t run = cr & (E8390_START | E8390_STOP);
  // The page number sits in the top two bits. With 0x26 in the command register and page 1 wanted,
  // run is 0x02, there is 0x62 and back is 0x22; writing the transmit bit (0x04) back would start
  // another transmission.
  uint8_t there = static_cast<uint8_t>(page << 6 | E8390_NODMA | run);
  uint8_t back = static_cast<uint8_t>((cr & 0xc0) | E8390_NODMA | run);
  machine_->out(base, 1, &there, 1);
  uint8_t v = remote_in(offset);
  machine_->out(base, 1, &back, 1);
  return v;
}

// QEMU's card shows the command register as last written, and the core's
// page switches write neither start nor stop; it runs while stop is clear.
bool ne_card::started() {
  if (chip_ == ne_chip::model) return board.chip.started();
  return !(remote_in(E8390_CMD) & E8390_STOP);
}

uint8_t ne_card::bnry() { return chip_ == ne_chip::model ? board.chip.bnry() : remote_register(0, EN0_BOUNDARY); }

uint8_t ne_card::curr() { return chip_ == ne_chip::model ? board.chip.curr() : remote_register(1, EN1_CURPAG); }

std::array<uint8_t, 8> ne_card::mar() {
  if (chip_ == ne_chip::model) return board.chip.mar();
  std::array<uint8_t, 8> m;
  for (uint8_t i = 0; i < 8; ++i) m[i] = remote_register(1, static_cast<uint8_t>(EN1_MULT + i));
  return m;
}

}  // namespace tavik::boards
