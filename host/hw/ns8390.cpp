/*
 * Port accesses fan out to the register file, the remote DMA channel or a reset. Register 0 is the
 * command, which starts and stops the chip, arms the DMA channel and copies a frame out for
 * sending. Receive and DMA meet in the memory array: receive() stores frames in the ring from
 * pstart_ up to pstop_, and the port side pulls them out byte by byte. Code that changes isr_ or
 * imr_ samples interrupt_line() first and hands the result to update_line(), which fires
 * on_interrupt. Before a frame can be stored, the port side must set up the ring, take tcr_ out of
 * loopback and give a start command.
 */
#include "hw/ns8390.h"

#include <algorithm>

namespace tavik::hw {

ns8390::ns8390() = default;

uint8_t ns8390::read(uint16_t offset) {
  uint8_t value = 0;
  if (offset < 0x10) {
    value = read_register(static_cast<uint8_t>(offset));
  } else if (offset == data_port) {
    value = dma_read_byte();
  } else if (offset == reset_port) {
    reset();
  }
  // Logged after the access, when the value is known. Data-port bytes are left out, so the trace
  // holds register and reset accesses only.
  if (tracing && offset != data_port) trace.push_back({false, static_cast<uint8_t>(offset), page(), value});
  return value;
}

void ns8390::write(uint16_t offset, uint8_t value) {
  // Logged before the access takes effect, so a command that switches pages is recorded under the
  // page it was issued from.
  if (tracing && offset != data_port) trace.push_back({true, static_cast<uint8_t>(offset), page(), value});
  if (offset < 0x10) {
    write_register(static_cast<uint8_t>(offset), value);
  } else if (offset == data_port) {
    dma_write_byte(value);
  } else if (offset == reset_port) {
    reset();
  }
}

// On the 16-bit bus the first byte of memory travels in the low half unless
// the data configuration asks for big-endian byte order.
uint16_t ns8390::read_data16() {
  // Two statements fix the order of the bytes. Bytes 0x12, 0x34 give 0x3412, or 0x1234 with bit 1
  // of dcr_ set. Once the DMA count has run out, a byte reads as 0xff.
  uint8_t first = dma_read_byte();
  uint8_t second = dma_read_byte();
  return (dcr_ & 0x02) ? static_cast<uint16_t>(first << 8 | second) : static_cast<uint16_t>(second << 8 | first);
}

void ns8390::write_data16(uint16_t value) {
  bool big = dcr_ & 0x02;
  dma_write_byte(static_cast<uint8_t>(big ? value >> 8 : value));
  dma_write_byte(static_cast<uint8_t>(big ? value : value >> 8));
}

// Command writes are included, writes to the reset port are not, and anything done while tracing
// was off is absent.
std::vector<ns8390::access> ns8390::register_writes() const {
  std::vector<access> out;
  for (const auto &a : trace)
    if (a.write && a.offset < 0x10) out.push_back(a);
  return out;
}

uint8_t ns8390::read_register(uint8_t offset) {
  // The transmit bit is not kept in cr_ but taken from transmitting_, so it reads as set until the
  // transmission completes, is stopped or is reset.
  if (offset == 0) return static_cast<uint8_t>(cr_ | (transmitting_ ? cr_transmit : 0));
  switch (page()) {
    case 0:
      switch (offset) {
        case 0x3: return bnry_;
        case 0x4: return tsr_;
        case 0x7: return faults.stuck_isr ? *faults.stuck_isr : isr_;
        case 0x8: return static_cast<uint8_t>(dma_address_);
        case 0x9: return static_cast<uint8_t>(dma_address_ >> 8);
        case 0xc: return rsr_;
        case 0xd:
        case 0xe:
        case 0xf: {
          // Tally counters clear when read.
          uint8_t v = cntr_[offset - 0xd];
          cntr_[offset - 0xd] = 0;
          return v;
        }
        default: return 0;
      }
    case 1:
      // Offset 0 was handled above, so offsets 1 to 6 map to par_[0] to par_[5]. An empty
      // par_misread compares unequal to every index.
      if (offset <= 6)
        return faults.par_misread == offset - 1 ? static_cast<uint8_t>(~par_[offset - 1]) : par_[offset - 1];
      if (offset == 7) return curr_;
      return mar_[offset - 8];
    case 2:
      switch (offset) {
        case 0x1: return pstart_;
        case 0x2: return pstop_;
        case 0x4: return tpsr_;
        case 0xc: return rcr_;
        case 0xd: return tcr_;
        case 0xe: return dcr_;
        case 0xf: return imr_;
        default: return 0;
      }
    default: return 0;
  }
}

void ns8390::write_register(uint8_t offset, uint8_t value) {
  if (offset == 0) return write_command(value);
  bool before = interrupt_line();
  if (page() == 1) {
    if (offset <= 6) par_[offset - 1] = value;
    else if (offset == 7) curr_ = value;
    else mar_[offset - 8] = value;
    // Page 1 registers do not feed the interrupt line, so no edge check is needed here.
    return;
  }
  if (page() != 0) return;
  switch (offset) {
    case 0x1: pstart_ = value; break;
    case 0x2: pstop_ = value; break;
    case 0x3: bnry_ = value; break;
    case 0x4: tpsr_ = value; break;
    case 0x5: tbcr_ = static_cast<uint16_t>((tbcr_ & 0xff00) | value); break;
    case 0x6: tbcr_ = static_cast<uint16_t>((tbcr_ & 0x00ff) | value << 8); break;
    case 0x7:
      // Writing a one clears that cause: 0x41 written with 0x01 leaves 0x40. Bit 7 is masked out,
      // so the reset state can't be acknowledged this way; only a start command clears it.
      if (!faults.stuck_isr) isr_ = static_cast<uint8_t>(isr_ & ~(value & 0x7f));
      break;
    case 0x8: rsar_ = static_cast<uint16_t>((rsar_ & 0xff00) | value); break;
    case 0x9: rsar_ = static_cast<uint16_t>((rsar_ & 0x00ff) | value << 8); break;
    case 0xa: rbcr_ = static_cast<uint16_t>((rbcr_ & 0xff00) | value); break;
    case 0xb: rbcr_ = static_cast<uint16_t>((rbcr_ & 0x00ff) | value << 8); break;
    case 0xc: rcr_ = value; break;
    case 0xd: tcr_ = value; break;
    case 0xe: dcr_ = value; break;
    case 0xf: imr_ = value & 0x7f; break;
  }
  // Unmasking a cause that is already pending raises the line too, so a write to imr_ alone can
  // call on_interrupt.
  update_line(before);
}

void ns8390::write_command(uint8_t value) {
  bool before = interrupt_line();
  // Stop wins when both the stop and start bits are set.
  if (value & cr_stop) {
    // Stopping drops a transmission in flight without a completion.
    started_ = false;
    transmitting_ = false;
    isr_ |= isr_reset;
  } else if (value & cr_start) {
    started_ = true;
    isr_ &= static_cast<uint8_t>(~isr_reset);
  }
  // A remote read or write latches the start address and count, so rsar_ and rbcr_ must be written
  // before the command. Zero leaves a running transfer alone, which lets a page switch happen in
  // the middle of one; any other code aborts it.
  switch (value & 0x38) {
    case cr_remote_read:
    case cr_remote_write:
      dma_mode_ = value & 0x38;
      dma_address_ = rsar_;
      dma_count_ = rbcr_;
      break;
    case 0x00: break;
    default: dma_mode_ = 0; break;
  }
  // Frame bytes are copied when the command is given, so later writes to card memory don't alter
  // what was sent. A second transmit command is ignored while one is in flight.
  if ((value & cr_transmit) && started_ && !transmitting_) {
    sent_frame f{{}, (tcr_ & 0x06) != 0};
    f.bytes.reserve(tbcr_);
    for (unsigned i = 0; i < tbcr_; ++i) f.bytes.push_back(memory[(tpsr_ * 256u + i) & 0xffff]);
    sent.push_back(std::move(f));
    transmitting_ = true;
    tsr_ = 0;  // TSR describes the transmission under way
  }
  // Keeps the page and DMA bits and rebuilds the start and stop bits from started_. Command 0x26
  // on an idle chip stores 0x22 and reads back as 0x26 until the transmission ends.
  cr_ = static_cast<uint8_t>((value & 0xf8 & ~cr_transmit) | (started_ ? cr_start : cr_stop));
  update_line(before);
}

// Ring pointers, addresses, dcr_, rcr_ and card memory survive. As tcr_ returns to loopback,
// receive() turns frames away until it is rewritten, even after a start.
void ns8390::reset() {
  bool before = interrupt_line();
  started_ = transmitting_ = false;
  dma_mode_ = 0;
  cr_ = 0x21;
  isr_ = isr_reset;
  imr_ = 0;
  tcr_ = 0x02;
  update_line(before);
}

uint8_t ns8390::dma_read_byte() {
  // The zero check also keeps dma_step() from wrapping the count to 0xffff.
  if (dma_mode_ != cr_remote_read || dma_count_ == 0) return 0xff;
  uint8_t v = memory[dma_address_];
  dma_step();
  return v;
}

void ns8390::dma_write_byte(uint8_t value) {
  if (dma_mode_ != cr_remote_write || dma_count_ == 0) return;
  memory[dma_address_] = value;
  dma_step();
}

// Remote DMA follows the receive ring: an address reaching PSTOP continues at
// PSTART, so a frame that wraps reads out in one piece.
void ns8390::dma_step() {
  bool before = interrupt_line();
  ++dma_address_;
  // With pstart_ 0x46 and pstop_ 0x80, the byte after 0x7fff comes from 0x4600. This applies to
  // writes as well as reads.
  if (pstop_ > pstart_ && dma_address_ == pstop_ * 256u) dma_address_ = static_cast<uint16_t>(pstart_ * 256u);
  if (--dma_count_ == 0) {
    // The channel closes before update_line() runs, so a callback may arm the next transfer at
    // once.
    dma_mode_ = 0;
    isr_ |= isr_dma_done;
  }
  update_line(before);
}

unsigned ns8390::hash_index(std::span<const uint8_t, 6> address) {
  // CRC-32 in transmission order (each byte least significant bit first),
  // most significant bit of the register first; the top six bits index MAR.
  uint32_t crc = 0xffffffff;
  for (uint8_t byte : address)
    for (int bit = 0; bit < 8; ++bit) {
      bool in = (byte >> bit) & 1;
      bool top = crc >> 31;
      crc <<= 1;
      if (in != top) crc ^= 0x04c11db7;
    }
  return crc >> 26;
}

// The frame must hold at least six bytes, which receive() checks first. Broadcast is tested before
// multicast because its first byte has the group bit set as well.
bool ns8390::accepts(std::span<const uint8_t> frame) const {
  auto dest = frame.first<6>();
  if (std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xff; })) return rcr_ & rcr_broadcast;
  if (dest[0] & 1) {
    // Index 42 selects bit 2 of mar_[5].
    unsigned i = hash_index(dest);
    return (rcr_ & rcr_multicast) && (mar_[i >> 3] >> (i & 7) & 1);
  }
  return (rcr_ & rcr_promiscuous) || std::equal(dest.begin(), dest.end(), par_.begin());
}

// The order of the checks decides which outcome is reported when several apply: a short frame sent
// to a stopped chip is "stopped", not "runt".
ns8390::rx_outcome ns8390::receive(std::span<const uint8_t> frame) {
  if (!started_) return rx_outcome::stopped;
  if (tcr_ & 0x06) return rx_outcome::loopback;
  if (frame.size() < shortest_frame && !(rcr_ & rcr_runts)) return rx_outcome::runt;
  if (frame.size() < 6 || !accepts(frame)) return rx_outcome::filtered;
  if (rcr_ & rcr_monitor) {
    tally_increment(2, 1);
    return rx_outcome::monitored;
  }
  auto next_page = [this](unsigned p) { return p + 1 >= pstop_ ? pstart_ : static_cast<uint8_t>(p + 1); };
  // The header's count is the frame with its four-byte check sequence; the
  // chip writes the four-byte header and then that many bytes. Frames here
  // come without the check sequence, but its room in the ring is taken all
  // the same, so the next frame starts where it would behind a real one.
  uint16_t count = static_cast<uint16_t>(frame.size() + 4);
  // Rounds up to whole pages, header included: a 248-byte frame has count 252 and fills one page,
  // a 249-byte frame needs two.
  unsigned pages = (4u + count + 255u) / 256u;
  uint8_t start = curr_, p = curr_;
  // The whole span is checked before anything is written, so an overrun leaves memory and curr_
  // untouched. The first page tested is curr_ itself, so curr_ equal to bnry_ means full, and an
  // empty ring needs bnry_ elsewhere.
  for (unsigned i = 0; i < pages; ++i, p = next_page(p)) {
    if (p == bnry_) {
      bool before = interrupt_line();
      isr_ |= isr_overwrite;
      update_line(before);
      tally_increment(2, 1);
      return rx_outcome::overrun;
    }
  }
  // A good broadcast or multicast frame gets 0x21, a good unicast one 0x01.
  uint8_t status = static_cast<uint8_t>((faults.fifo_error ? 0x08 : 0x01) | (frame[0] & 1 ? 0x20 : 0));
  uint16_t header_count = faults.bad_count.value_or(count);
  uint16_t base = static_cast<uint16_t>(start * 256u);
  memory[base] = status;
  memory[base + 1] = faults.bogus_next_page.value_or(p);
  memory[base + 2] = static_cast<uint8_t>(header_count);
  memory[base + 3] = static_cast<uint8_t>(header_count >> 8);
  unsigned addr = base + 4u;
  for (uint8_t b : frame) {
    // Tested before each store, so a frame ending exactly at pstop_ does not wrap.
    if (addr == pstop_ * 256u) addr = pstart_ * 256u;
    memory[addr++ & 0xffff] = b;
  }
  curr_ = p;
  rsr_ = status;
  // All state is settled before raise(), because on_interrupt may read the ring or plant new
  // faults from inside it.
  bool fifo = faults.fifo_error;
  faults.bogus_next_page.reset();
  faults.bad_count.reset();
  faults.fifo_error = false;
  raise(fifo ? isr_rx_err : isr_rx);
  return rx_outcome::stored;
}

void ns8390::receive_damaged(bool crc_error) {
  if (!started_ || (tcr_ & 0x06)) return;
  tally_increment(crc_error ? 1 : 0, 1);
  raise(isr_rx_err);
}

void ns8390::complete_transmit(uint8_t tsr, std::optional<uint8_t> cause) {
  if (!transmitting_) return;
  // Cleared before the cause is raised, so that a callback can start the next transmission;
  // write_command() refuses one while this flag is set.
  transmitting_ = false;
  tsr_ = tsr;
  // Aborts and underruns end in the error cause; everything else, even
  // carrier or heartbeat trouble, reports a transmitted frame.
  raise(cause.value_or((tsr & 0x28) ? isr_tx_err : isr_tx));
}

void ns8390::add_tally(int counter, unsigned count) { tally_increment(counter, count); }

// The count sticks at 255. The cause is raised only when bit 7 becomes set: 127 to 128 raises it,
// 128 to 129 does not. Reading the counter zeroes it and so arms it again.
void ns8390::tally_increment(int counter, unsigned count) {
  uint8_t before = cntr_[counter];
  cntr_[counter] = static_cast<uint8_t>(std::min(255u, before + count));
  if ((cntr_[counter] & 0x80) && !(before & 0x80)) raise(isr_counters);
}

void ns8390::raise(uint8_t causes) {
  bool before = interrupt_line();
  isr_ |= causes;
  update_line(before);
}

// Takes the line's level from before the change. A new cause arriving while the line is already
// high makes no call.
void ns8390::update_line(bool before) {
  if (!before && interrupt_line() && on_interrupt) on_interrupt();
}

}  // namespace tavik::hw
