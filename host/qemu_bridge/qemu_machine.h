// A QEMU machine (TCG, `-machine pc`) with QEMU's own NE2000 model on the ISA
// bus, which nobody here wrote, and the bridge guest that executes the card's
// port I/O for the module host. The card's network back end is a datagram
// socket whose far end the machine owns: frames sent there reach the card,
// and the frames the card transmits arrive there byte for byte.
//
// One request at a time: calls from several threads take turns. Every wait
// has a bound. A broken bridge (QEMU gone, a time-out, a message
// that makes no sense) is final: `error()` says why, reads give all ones and
// writes are dropped from then on, as with a card pulled from its slot.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qemu_bridge/protocol.h"

namespace tavik::bridge {

using bytes = std::vector<uint8_t>;
using milliseconds = std::chrono::milliseconds;

struct machine_options {
  uint16_t io_base = 0x300;
  unsigned irq = 10;
  std::array<uint8_t, 6> address{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::string qemu = TAVIK_QEMU_SYSTEM;
  std::string guest = TAVIK_BRIDGE_GUEST;
  milliseconds connect_timeout{30000};  // from QEMU's start to its connection
  milliseconds boot_timeout{30000};     // from there to the guest's greeting
  milliseconds answer_timeout{10000};
};

// The datagram socket at the card's network back end.
class wire_socket {
 public:
  wire_socket() = default;
  wire_socket(const wire_socket&) = delete;
  wire_socket& operator=(const wire_socket&) = delete;
  ~wire_socket();

  bool open(const std::string& own_path, const std::string& card_path, std::string& error);
  void close();

  // One frame to the card, as one datagram.
  bool send(std::span<const uint8_t> frame);
  // Waits until QEMU has read every frame sent to the card. The card has
  // then stored or dropped each, and raised its line for those it stored.
  bool wait_taken(milliseconds timeout);
  // The next frame the card transmitted, or nothing within `timeout`.
  std::optional<bytes> receive(milliseconds timeout);
  // Frames the card transmitted that nobody took yet, without waiting.
  std::vector<bytes> drain();

 private:
  int fd_ = -1;
  std::string own_path_, card_path_;
};

class qemu_machine {
 public:
  qemu_machine() = default;
  qemu_machine(const qemu_machine&) = delete;
  qemu_machine& operator=(const qemu_machine&) = delete;
  ~qemu_machine();

  // Starts QEMU (stopping a machine this one ran before) and waits for the
  // guest's greeting. False with error() set, and nothing left running,
  // when it does not come up.
  bool start(const machine_options& options);
  void stop();
  bool running() const { return pid_ > 0; }
  const machine_options& options() const { return options_; }

  // Port I/O on the card, `count` transfers of `width` bytes each; more than
  // one is the data port's string transfer, carried by one request.
  void in(uint16_t port, unsigned width, void* data, unsigned count);
  void out(uint16_t port, unsigned width, const void* data, unsigned count);
  // End of interrupt at the guest's PIC for the card's line.
  void eoi();
  // A round trip; every edge the card raised before it has been reported.
  void sync();
  // Edges reported since the last call.
  unsigned take_edges();

  // A frame from the wire; true once QEMU has handed it to the card.
  bool send_frame(std::span<const uint8_t> frame);
  // The frames the card transmitted since the last call, in order, waiting
  // up to the answer time-out for each until there are `want`.
  std::vector<bytes> sent_frames(size_t want);

  bool broken() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // The guest's log on its first serial port, and QEMU's own output.
  std::string guest_log() const;

 private:
  bool launch();
  bool request(const request& r, const void* payload, void* answer, unsigned answer_length);
  enum class read_result { message, timeout, failed };
  read_result read_message(message& m, bytes& payload, std::chrono::steady_clock::time_point deadline);
  bool read_exact(void* data, size_t n, std::chrono::steady_clock::time_point deadline, bool& timed_out);
  bool fail(std::string why);
  void remove_files();

  machine_options options_;
  std::string dir_;
  pid_t pid_ = -1;
  int listen_fd_ = -1, fd_ = -1;
  std::mutex turn_;  // one conversation with the guest at a time
  unsigned edges_ = 0;
  std::string error_;
  wire_socket wire_;
};

}  // namespace tavik::bridge
