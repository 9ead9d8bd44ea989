// A model of a Silicon Labs microcontroller as its two-wire C2 programming
// interface shows it. It is driven only by what a board does with the two
// lines: the clock level, whether the host drives the data line and at which
// level, and the data line as read back. The target samples the host's data
// bit on each rising clock edge and drives its own bits from the falling
// edge; a clock low phase of at most a few microseconds is a strobe, one of
// 20 microseconds or more resets the target. Time is whatever the clock
// source given at construction says (virtual time in the module host).
//
// Behind the frames sit the address register, the device and revision
// identifiers, the flash programming control register (FPCTL) and the flash
// programming data register (FPDAT) with its command engine over a flash
// array that erases to 0xFF and that programming can only clear bits of.
//
// The FPDAT handshake is checked as the host sees it, not only by time: an
// FPDAT write is a violation unless a status read has shown InBusy clear
// since the previous one, an FPDAT read unless one has shown OutReady set
// since the answer was posted, and a new command unless the previous
// command's last answer (an erase or block write done) has been seen ready.
// A host that skips a poll is caught even when its own timing happened to
// leave the target ready.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::hw {

class c2_target {
 public:
  // Target registers.
  static constexpr uint8_t reg_device_id = 0x00, reg_revision_id = 0x01;
  static constexpr uint8_t reg_fpctl = 0x02, reg_fpdat = 0xb4;
  // FPDAT commands and answers.
  static constexpr uint8_t cmd_device_erase = 0x03, cmd_block_read = 0x06, cmd_block_write = 0x07;
  static constexpr uint8_t status_ok = 0x0d;
  static constexpr uint8_t status_refused = 0x02;  // command not allowed now (or out of range)
  // Address-read status bits.
  static constexpr uint8_t status_out_ready = 0x01, status_in_busy = 0x02;

  // Clock low phases: a strobe is at most strobe_max_low_ns, a reset at
  // least reset_min_low_ns; anything between is a protocol violation.
  static constexpr uint64_t strobe_max_low_ns = 5'000;
  static constexpr uint64_t reset_min_low_ns = 20'000;
  // Flash commands are refused until this long after FPCTL took 0x02, 0x01.
  static constexpr uint64_t programming_delay_ns = 20'000'000;

  // How long the target takes over its work (virtual nanoseconds).
  struct timing {
    unsigned wait_strobes = 1;        // WAIT strobes until a data access is answered
    // Each answer takes longer than InBusy, so a status read that ends an
    // InBusy poll has not yet seen it: every OutReady poll is needed.
    uint64_t in_busy_ns = 40'000;     // InBusy after each FPDAT write (outlasts a data write)
    uint64_t command_ns = 100'000;    // command byte to status ready
    uint64_t erase_ns = 5'000'000;    // erase confirmation to done
    uint64_t byte_ns = 100'000;       // next read byte ready / last written byte programmed
  };

  // Faults real targets show. All persist until cleared.
  struct fault_set {
    bool wait_never_ready = false;     // WAIT never answered: the data line stays low
    bool out_never_ready = false;      // OutReady never sets
    bool stuck_busy = false;           // InBusy never clears after the next FPDAT write (until reset)
    std::optional<uint8_t> bad_status; // every flash command is answered with this
  };

  enum class frame_kind { address_write, address_read, data_write, data_read };
  struct frame {
    frame_kind kind;
    uint8_t address;             // the address register when the frame started
    std::vector<uint8_t> bytes;  // address or data written, status or data read
    unsigned wait_strobes = 0;
    bool stopped = false;        // ended with a STOP strobe
  };

  using clock_source = std::function<uint64_t()>;

  c2_target(uint32_t flash_bytes, uint8_t device_id, uint8_t revision_id, clock_source now);

  // Line side.
  void set_clock(bool level);
  void set_data_driven(bool host_drives);  // false: the host releases the data line
  void set_data_level(bool level);
  bool data_line() const;  // pulled high when nobody drives it

  timing times;
  fault_set faults;
  std::vector<uint8_t> flash;

  // Inspection.
  uint64_t strobes() const { return strobes_; }
  uint64_t resets() const { return resets_; }
  uint64_t shortest_low_ns() const { return shortest_low_; }
  uint64_t longest_strobe_low_ns() const { return longest_strobe_low_; }
  const std::vector<frame>& frames() const { return frames_; }
  void clear_frames() { frames_.clear(); }
  // Every byte the host wrote to FPDAT, in order.
  const std::vector<uint8_t>& fpdat_writes() const { return fpdat_writes_; }
  bool protocol_violation() const { return !violations_.empty(); }
  const std::vector<std::string>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  bool programming_enabled() const { return programming_; }
  uint8_t address_register() const { return ar_; }
  bool in_frame() const { return phase_ != phase::idle; }

 private:
  enum class phase { idle, ins, length, host_bits, wait, target_bits, stop };
  enum class engine { idle, erase_confirm, address_high, address_low, length, reading, writing };

  void falling_edge();
  void rising_edge(uint64_t low_ns);
  void reset();
  void violation(std::string what);
  void start_frame(frame_kind kind);
  uint8_t status() const;
  bool out_ready() const;
  void answer(uint8_t byte, uint64_t after_ns);
  void register_write(uint8_t value);
  uint8_t register_read();
  void fpdat_write(uint8_t value);
  uint8_t fpdat_read();
  bool programming_ready() const;

  clock_source now_;
  uint8_t device_id_, revision_id_;

  // Lines.
  bool clock_ = true, host_drives_ = false, host_level_ = true;
  bool target_drives_ = false, target_level_ = true;
  uint64_t fell_at_ = 0;

  // Frame decoding.
  phase phase_ = phase::idle;
  frame_kind kind_ = frame_kind::address_write;
  unsigned bit_ = 0, bits_needed_ = 0, byte_count_ = 1;
  uint8_t shift_ = 0;
  std::vector<uint8_t> shifted_;  // bytes in or out of the current frame
  unsigned wait_count_ = 0;

  // Registers.
  uint8_t ar_ = 0;
  bool programming_ = false, fpctl_armed_ = false;
  uint64_t programming_at_ = 0;

  // FPDAT engine.
  engine engine_ = engine::idle;
  uint8_t command_ = 0;
  unsigned confirm_index_ = 0;
  uint32_t block_address_ = 0, block_length_ = 0, block_done_ = 0;
  bool status_read_ = false;  // the command's status byte has been taken
  // What the host's status reads have shown since the last FPDAT write or
  // the last posted answer.
  bool in_busy_seen_clear_ = true, out_ready_seen_ = false;
  bool out_pending_ = false;
  uint8_t out_byte_ = 0;
  uint64_t out_ready_at_ = 0, busy_until_ = 0;

  uint64_t strobes_ = 0, resets_ = 0;
  uint64_t shortest_low_ = UINT64_MAX, longest_strobe_low_ = 0;
  std::vector<frame> frames_;
  std::vector<uint8_t> fpdat_writes_;
  std::vector<std::string> violations_;
};

}  // namespace tavik::hw
