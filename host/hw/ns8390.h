// A model of the National Semiconductor 8390 network interface controller as
// an ISA card shows it: sixteen byte-wide registers in pages selected by the
// command register, a data port for remote DMA into 64 KiB of card memory and
// a reset port. The wire side (frames arriving, transmissions finishing, tally
// events) is driven by tests, which also read a trace of every register access
// and can plant the faults real cards show.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tavik::hw {

class ns8390 {
 public:
  // Port offsets from the card's I/O base.
  static constexpr uint16_t data_port = 0x10;
  static constexpr uint16_t reset_port = 0x1f;
  static constexpr uint16_t port_count = 0x20;

  // Command register.
  static constexpr uint8_t cr_stop = 0x01, cr_start = 0x02, cr_transmit = 0x04;
  static constexpr uint8_t cr_remote_read = 0x08, cr_remote_write = 0x10, cr_no_dma = 0x20;
  // Interrupt status causes.
  static constexpr uint8_t isr_rx = 0x01, isr_tx = 0x02, isr_rx_err = 0x04, isr_tx_err = 0x08;
  static constexpr uint8_t isr_overwrite = 0x10, isr_counters = 0x20, isr_dma_done = 0x40;
  static constexpr uint8_t isr_reset = 0x80;
  // Receive configuration.
  static constexpr uint8_t rcr_runts = 0x02, rcr_broadcast = 0x04, rcr_multicast = 0x08, rcr_promiscuous = 0x10;
  static constexpr uint8_t rcr_monitor = 0x20;

  struct access {
    bool write;
    uint8_t offset;
    uint8_t page;  // command-register page at the time of the access
    uint8_t value;
    bool operator==(const access &) const = default;
  };

  struct sent_frame {
    std::vector<uint8_t> bytes;
    bool loopback;  // started while the transmit configuration looped back
  };

  enum class rx_outcome { stored, stopped, loopback, runt, filtered, monitored, overrun };
  // The shortest frame the chip keeps unless told to accept runts: 64 bytes
  // on the wire, of which the frames here lack the four-byte check sequence.
  static constexpr size_t shortest_frame = 60;

  // One-shot faults: each applies to the next frame stored, then clears.
  struct fault_set {
    std::optional<uint8_t> bogus_next_page;  // header's next page, the chip's own pointer unaffected
    std::optional<uint16_t> bad_count;       // header's byte count
    bool fifo_error = false;                 // stored with status "FIFO overrun", raising a receive error
    std::optional<uint8_t> stuck_isr;        // ISR always reads this and ignores writes (persistent)
    std::optional<uint8_t> par_misread;      // this PAR register (0-5) reads back inverted (persistent)
  };

  ns8390();

  // Port side: offsets 0x00-0x0f registers, data_port, reset_port.
  uint8_t read(uint16_t offset);
  void write(uint16_t offset, uint8_t value);
  // Word-wide data-port access (the card's 16-bit bus).
  uint16_t read_data16();
  void write_data16(uint16_t value);

  // Wire side.
  rx_outcome receive(std::span<const uint8_t> frame);
  void receive_damaged(bool crc_error);  // counted, not stored: CRC error or frame alignment
  bool transmitting() const { return transmitting_; }
  // Ends the running transmission with the given transmit status; the cause
  // raised follows from it unless one is given.
  void complete_transmit(uint8_t tsr = 0x01, std::optional<uint8_t> cause = std::nullopt);
  void add_tally(int counter, unsigned count);  // 0 alignment, 1 CRC, 2 missed

  // INT output, and a callback on each rising edge (ISA lines are edge-triggered).
  bool interrupt_line() const { return (isr_ & imr_ & 0x7f) != 0; }
  std::function<void()> on_interrupt;

  // Inspection.
  std::vector<access> trace;
  bool tracing = true;
  std::vector<access> register_writes() const;
  std::vector<sent_frame> sent;
  fault_set faults;
  std::array<uint8_t, 65536> memory{};

  bool started() const { return started_; }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }
  uint8_t rcr() const { return rcr_; }
  uint8_t tcr() const { return tcr_; }
  uint8_t dcr() const { return dcr_; }
  uint8_t bnry() const { return bnry_; }
  uint8_t curr() const { return curr_; }
  uint8_t pstart() const { return pstart_; }
  uint8_t pstop() const { return pstop_; }
  uint8_t tpsr() const { return tpsr_; }
  const std::array<uint8_t, 6> &par() const { return par_; }
  const std::array<uint8_t, 8> &mar() const { return mar_; }
  uint8_t tally(int counter) const { return cntr_[counter]; }

  // The multicast hash index the chip derives from a destination address.
  static unsigned hash_index(std::span<const uint8_t, 6> address);

 private:
  uint8_t page() const { return cr_ >> 6; }
  uint8_t read_register(uint8_t offset);
  void write_register(uint8_t offset, uint8_t value);
  void write_command(uint8_t value);
  void reset();
  uint8_t dma_read_byte();
  void dma_write_byte(uint8_t value);
  void dma_step();
  bool accepts(std::span<const uint8_t> frame) const;
  void raise(uint8_t causes);
  void update_line(bool before);
  void tally_increment(int counter, unsigned count);

  uint8_t cr_ = 0x21;
  bool started_ = false, transmitting_ = false;
  uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, tsr_ = 0, isr_ = isr_reset, imr_ = 0;
  uint8_t rcr_ = 0, tcr_ = 0x02, dcr_ = 0, curr_ = 0, rsr_ = 0;
  uint16_t tbcr_ = 0, rsar_ = 0, rbcr_ = 0;
  uint16_t dma_address_ = 0, dma_count_ = 0;
  uint8_t dma_mode_ = 0;  // cr_remote_read, cr_remote_write or 0
  std::array<uint8_t, 6> par_{};
  std::array<uint8_t, 8> mar_{};
  std::array<uint8_t, 3> cntr_{};
};

}  // namespace tavik::hw
