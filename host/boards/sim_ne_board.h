// A simulated ISA Ethernet card in the NE style and its board driver: an
// 8390 with 16 KiB of packet memory (pages 0x40-0x7f) reached by remote DMA
// through the data port, a station-address PROM at card address 0 and a
// reset port. The driver half does what a real board driver does with the
// 8390 core's exports: it allocates the device through the core, fills the
// board fields of ei_private, supplies the card-memory callbacks, requests
// the interrupt line with the core's handler and registers the device.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "hw/ns8390.h"
#include "hw/port_bus.h"

struct netdev_record;
struct ei_private;
struct e8390_pkt_hdr;
struct socket_buffer;

namespace tavik::boards {

// A frame from the wire: `size` bytes to `dest` (six bytes) and, when there
// is room for the header, from a fixed peer (02:00:00:00:00:09) with the IPv4
// type; the payload is a pattern that `seed` shifts, so frames mixed up show.
std::vector<uint8_t> wire_frame(const std::vector<uint8_t>& dest, size_t size, uint8_t seed);

// Card memory layout.
inline constexpr uint8_t ne_tx_start_page = 0x40;  // two 6-page transmit buffers
inline constexpr uint8_t ne_rx_start_page = 0x4c;  // receive ring up to the end of memory
inline constexpr uint8_t ne_stop_page = 0x80;

// The core's exports the driver uses, bound by name from the loaded module.
struct ei_exports {
  netdev_record* (*alloc)(int size);
  void (*init)(netdev_record* dev, int startp);
  int (*interrupt)(int irq, void* dev_id);
  static ei_exports bind();  // all null when 8390 is not loaded
  bool complete() const { return alloc && init && interrupt; }
};

class sim_ne_board : public tavik::hw::port_device {
 public:
  struct options {
    uint16_t io_base = 0x300;
    unsigned irq = 10;
    std::array<uint8_t, 6> address{0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};
    bool word_wide = false;
    bool big_endian = false;
  };

  tavik::hw::ns8390 chip;

  sim_ne_board();
  ~sim_ne_board() override;

  // Claims the ports, resets the card, reads the PROM, allocates, fills and
  // registers the device. 0 or a negative error number.
  int probe(const options& opt);
  void remove();
  netdev_record* dev() const { return dev_; }
  ei_private* ei() const;

  // The card's side of the port bus.
  uint32_t port_read(uint16_t offset, unsigned width) override;
  void port_write(uint16_t offset, unsigned width, uint32_t value) override;

  // Board callbacks (also reachable from a device through its private area).
  static void reset_8390(netdev_record* dev);
  static void get_8390_hdr(netdev_record* dev, e8390_pkt_hdr* hdr, uint8_t ring_page);
  static void block_input(netdev_record* dev, int count, socket_buffer* skb, uint16_t ring_offset);
  static void block_output(netdev_record* dev, int count, const unsigned char* data, uint8_t start_page);

  unsigned resets() const { return resets_; }
  // Run inside block_input and block_output before the copy, for tests that
  // act while the core is in the middle of its work.
  std::function<void()> before_block_input;
  std::function<void()> before_block_output;

 private:
  static sim_ne_board* of(netdev_record* dev);
  uint8_t in(uint8_t offset);
  void out(uint8_t value, uint8_t offset);
  void start_remote(uint8_t command, uint16_t address, uint16_t count);
  void read_card(uint8_t* dst, uint16_t address, int count);

  options opt_{};
  ei_exports ei_{};
  netdev_record* dev_ = nullptr;
  bool claimed_ = false;
  unsigned resets_ = 0;
};

}  // namespace tavik::boards
