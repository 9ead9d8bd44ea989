/*
 * Joins both ends of a simulated card in one object: the driver's in() and out() go over the port
 * bus, and accesses the bus hands to this device come back through port_read() and port_write() to
 * the chip. probe() claims the ports before the first access and hands the 8390 core four
 * callbacks, which find their board again through a pointer stored behind ei_private. Card memory
 * is moved by start_remote() followed by a string transfer on the data port. remove() undoes
 * probe(), and also serves its failure paths and the destructor.
 */
#include "boards/sim_ne_board.h"

#include <algorithm>
#include <cstring>

#include "8390.h"
#include "tavik/interrupt.h"
#include "tavik/irq_lines.h"
#include "tavik/kernel_log.h"
#include "tavik/module_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"

namespace tavik::boards {

// `size` must be at least dest.size(), as the address is copied in whole. Pattern bytes wrap at
// 256: with seed 3, byte 40 is 3 + 280 = 283, stored as 27.
std::vector<uint8_t> wire_frame(const std::vector<uint8_t>& dest, size_t size, uint8_t seed) {
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  std::copy(dest.begin(), dest.end(), f.begin());
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  if (size >= 14) {
    std::copy(peer, peer + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
  }
  return f;
}
namespace {

// The board's own bytes after ei_private.
struct board_private {
  sim_ne_board* board;
};

constexpr int reset_wait_limit = 100;  // ISR polls for the reset state
constexpr int dma_wait_limit = 100;    // ISR polls for remote-DMA completion

}  // namespace

// Runs on each probe(), so a core module loaded again is bound at its new addresses.
ei_exports ei_exports::bind() {
  auto& h = host::module_host::get();
  ei_exports e{};
  e.alloc = h.lookup_as<netdev_record*(int)>("__alloc_ei_netdev");
  e.init = h.lookup_as<void(netdev_record*, int)>("NS8390_init");
  e.interrupt = h.lookup_as<int(int, void*)>("ei_interrupt");
  return e;
}

sim_ne_board::sim_ne_board() = default;
sim_ne_board::~sim_ne_board() { remove(); }

// Null until probe() has succeeded, even while the core is already initialising the device.
ei_private* sim_ne_board::ei() const { return dev_ ? static_cast<ei_private*>(netdev_private_area(dev_)) : nullptr; }

sim_ne_board* sim_ne_board::of(netdev_record* dev) {
  auto* priv = reinterpret_cast<board_private*>(static_cast<char*>(netdev_private_area(dev)) + sizeof(ei_private));
  return priv->board;
}

uint32_t sim_ne_board::port_read(uint16_t offset, unsigned width) {
  // Word accesses to the data port move two bytes of card memory at once; other accesses are
  // handled as one byte, whatever their width.
  if (offset == hw::ns8390::data_port && width == 2) return chip.read_data16();
  return chip.read(offset);
}

void sim_ne_board::port_write(uint16_t offset, unsigned width, uint32_t value) {
  if (offset == hw::ns8390::data_port && width == 2) return chip.write_data16(static_cast<uint16_t>(value));
  chip.write(offset, static_cast<uint8_t>(value));
}

uint8_t sim_ne_board::in(uint8_t offset) {
  return static_cast<uint8_t>(hw::port_bus::get().read(static_cast<uint16_t>(opt_.io_base + offset), 1));
}
void sim_ne_board::out(uint8_t value, uint8_t offset) {
  hw::port_bus::get().write(static_cast<uint16_t>(opt_.io_base + offset), 1, value);
}

// Needs register page 0 selected on entry. The command starts the transfer, so count and address
// are loaded before it: a read of 4 bytes at 0x4c00 writes 0x04, 0x00, 0x00, 0x4c, then the
// command.
void sim_ne_board::start_remote(uint8_t command, uint16_t address, uint16_t count) {
  out(static_cast<uint8_t>(count & 0xff), EN0_RCNTLO);
  out(static_cast<uint8_t>(count >> 8), EN0_RCNTHI);
  out(static_cast<uint8_t>(address & 0xff), EN0_RSARLO);
  out(static_cast<uint8_t>(address >> 8), EN0_RSARHI);
  out(static_cast<uint8_t>(command | E8390_START), E8390_CMD);
}

// Reads card memory through the data port in one string transfer, a word at
// a time on a 16-bit card, whose big-endian mode puts the first byte of
// memory in the high half of each word.
void sim_ne_board::read_card(uint8_t* dst, uint16_t address, int count) {
  // A word-wide card transfers whole words, so 61 bytes become 62 here and the surplus byte is
  // left out of the copy to dst.
  start_remote(E8390_RREAD, address, static_cast<uint16_t>(opt_.word_wide ? (count + 1) & ~1 : count));
  uint16_t data = static_cast<uint16_t>(opt_.io_base + hw::ns8390::data_port);
  if (!opt_.word_wide) {
    hw::port_bus::get().read_string(data, 1, dst, static_cast<unsigned>(count));
  } else {
    std::vector<uint8_t> words(static_cast<size_t>((count + 1) & ~1));
    hw::port_bus::get().read_string(data, 2, words.data(), static_cast<unsigned>(words.size() / 2));
    if (opt_.big_endian)
      for (size_t i = 0; i < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    std::copy_n(words.begin(), count, dst);
  }
  // Writing a one clears this status bit, so the finished transfer does not stay pending.
  out(ENISR_RDC, EN0_ISR);
}

void sim_ne_board::reset_8390(netdev_record* dev) {
  sim_ne_board* b = of(dev);
  b->resets_++;
  // Reading the reset port and writing the value back triggers the reset. The wait below gives up
  // after 100 polls with a warning and carries on.
  b->out(b->in(hw::ns8390::reset_port), hw::ns8390::reset_port);
  int i = 0;
  while (!(b->in(EN0_ISR) & ENISR_RESET) && ++i < reset_wait_limit) {
  }
  if (i == reset_wait_limit) netdev_warn(dev, "reset did not complete\n");
  b->out(ENISR_RESET, EN0_ISR);
}

void sim_ne_board::get_8390_hdr(netdev_record* dev, e8390_pkt_hdr* hdr, uint8_t ring_page) {
  sim_ne_board* b = of(dev);
  uint8_t raw[4];
  b->out(E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
  // A header at ring page 0x4c is read from address 0x4c00. read_card() returns bytes in memory
  // order in either byte mode, so 0x40, 0x00 in the last two makes a count of 64.
  b->read_card(raw, static_cast<uint16_t>(ring_page << 8), 4);
  hdr->status = raw[0];
  hdr->next = raw[1];
  hdr->count = static_cast<u16>(raw[2] | raw[3] << 8);  // little-endian on the card
}

// The caller provides room for `count` bytes at skb->data. The read goes out as one transfer, with
// no split here at the end of the ring.
void sim_ne_board::block_input(netdev_record* dev, int count, socket_buffer* skb, uint16_t ring_offset) {
  sim_ne_board* b = of(dev);
  if (b->before_block_input) b->before_block_input();
  b->out(E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
  b->read_card(skb->data, ring_offset, count);
}

void sim_ne_board::block_output(netdev_record* dev, int count, const unsigned char* data, uint8_t start_page) {
  sim_ne_board* b = of(dev);
  if (b->before_block_output) b->before_block_output();
  int words_count = b->opt_.word_wide ? (count + 1) / 2 : 0;
  b->out(E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
  // Clears an earlier completion, which would otherwise end the wait below before this transfer is
  // done.
  b->out(ENISR_RDC, EN0_ISR);
  b->start_remote(E8390_RWRITE, static_cast<uint16_t>(start_page << 8),
                  static_cast<uint16_t>(b->opt_.word_wide ? words_count * 2 : count));
  uint16_t port = static_cast<uint16_t>(b->opt_.io_base + hw::ns8390::data_port);
  if (!b->opt_.word_wide) {
    hw::port_bus::get().write_string(port, 1, data, static_cast<unsigned>(count));
  } else {
    std::vector<uint8_t> words(data, data + count);
    // An odd frame is padded with a zero: 61 bytes make 31 words, 62 bytes.
    words.resize(static_cast<size_t>(words_count * 2));
    if (b->opt_.big_endian)
      for (size_t i = 0; i < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    hw::port_bus::get().write_string(port, 2, words.data(), static_cast<unsigned>(words_count));
  }
  int i = 0;
  while (!(b->in(EN0_ISR) & ENISR_RDC) && ++i < dma_wait_limit) {
  }
  if (i == dma_wait_limit) netdev_warn(dev, "timeout waiting for Tx RDC\n");
  b->out(ENISR_RDC, EN0_ISR);
}

// Errors before the claim leave nothing to undo; later ones go through remove(). A second call on
// a registered board returns -16 and leaves it running.
int sim_ne_board::probe(const options& opt) {
  if (dev_) return -16;
  opt_ = opt;
  ei_ = ei_exports::bind();
  if (!ei_.complete()) return -2;
  if (!hw::port_bus::get().claim(opt.io_base, hw::ns8390::port_count, this, "sim-ne")) return -16;
  claimed_ = true;
  chip.on_interrupt = [irq = opt.irq] { host::raise_irq(irq); };

  // The station-address PROM doubles each byte on its 8-bit path.
  for (int i = 0; i < 16; ++i) chip.memory[2 * i] = chip.memory[2 * i + 1] = i < 6 ? opt.address[i] : 0x57;

  out(in(hw::ns8390::reset_port), hw::ns8390::reset_port);
  out(0xff, EN0_ISR);
  out(E8390_NODMA | E8390_PAGE0 | E8390_STOP, E8390_CMD);
  // Bit 0 selects word transfers and bit 1 the swapped byte order, which counts here only with
  // word_wide. This has to match opt_ before read_card() fetches the PROM.
  out(static_cast<uint8_t>(opt.word_wide ? (opt.big_endian ? 0x4b : 0x49) : 0x48), EN0_DCFG);
  uint8_t prom[32];
  read_card(prom, 0, 32);
  uint8_t station[6];
  for (int i = 0; i < 6; ++i) station[i] = prom[2 * i];

  netdev_record* dev = ei_.alloc(sizeof(board_private));
  if (!dev) {
    remove();
    return -12;
  }
  auto* e = static_cast<ei_private*>(netdev_private_area(dev));
  // The back pointer is set before the callbacks are handed over, since each of them starts with
  // of().
  reinterpret_cast<board_private*>(reinterpret_cast<char*>(e) + sizeof(ei_private))->board = this;
  e->board_name = "sim-ne";
  e->on_reset = reset_8390;
  e->on_get_rx_header = get_8390_hdr;
  e->on_block_in = block_input;
  e->on_block_out = block_output;
  e->tx_first_page = ne_tx_start_page;
  e->ring_first_page = ne_rx_start_page;
  // The end page is exclusive: 0x80 - 0x4c gives a ring of 52 pages, 13312 bytes.
  e->ring_end_page = ne_stop_page;
  if (opt.word_wide) e->mode_bits |= ei_private::word_wide;
  if (opt.big_endian) e->mode_bits |= ei_private::big_endian;
  dev->base_addr = opt.io_base;
  dev->irq = static_cast<int>(opt.irq);
  std::memcpy(dev->dev_addr_storage, station, 6);
  // Uses the page and mode fields filled in above; startp 0 leaves the chip stopped.
  ei_.init(dev, 0);

  int err = request_irq(opt.irq, ei_.interrupt, 0, "sim-ne", dev);
  if (err) {
    free_netdev(dev);
    remove();
    return err;
  }
  // Comes last because a registered device can be opened at once. On failure dev_ is still null,
  // so the interrupt and the device are released here and remove() handles just the ports and the
  // chip's hook.
  err = register_netdev(dev);
  if (err) {
    free_irq(opt.irq, dev);
    free_netdev(dev);
    remove();
    return err;
  }
  dev_ = dev;
  return 0;
}

// Can be called repeatedly or after a failed probe(). The device is unregistered before its
// interrupt and memory go, and the ports are released last, so they still answer while it shuts
// down.
void sim_ne_board::remove() {
  if (dev_) {
    unregister_netdev(dev_);
    free_irq(opt_.irq, dev_);
    free_netdev(dev_);
    dev_ = nullptr;
  }
  chip.on_interrupt = nullptr;
  if (claimed_) hw::port_bus::get().release(this);
  claimed_ = false;
}

}  // namespace tavik::boards
