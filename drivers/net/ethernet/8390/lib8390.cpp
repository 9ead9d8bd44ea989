// The chip-independent core for Ethernet cards built on the 8390 network
// interface controller: device allocation, chip initialisation, the receive
// filter, the receive-ring walk, the two on-card transmit buffers, the
// interrupt service loop with overrun recovery and the transmit watchdog.
// Board drivers supply card-memory access through four callbacks in
// ei_private; everything else goes through the chip's registers.
#include "8390.h"

#include "tavik/crc32.h"
#include "tavik/busy_wait.h"
#include "tavik/dyndbg.h"
#include "tavik/ether.h"
#include "tavik/export.h"
#include "tavik/interrupt.h"
#include "tavik/io.h"
#include "tavik/module.h"
#include "tavik/printk.h"
#include "tavik/kmalloc.h"

extern "C" {

static const char version[] asm("version") = "lib8390:v2.1 2026-12-17\n";

// Sampled once per device, when ethdev_setup turns it into that device's own mask through
// msg_level. Left at 0, it yields an empty mask, so the messages guarded by ei->msg_enable stay
// silent.
static int msg_enable asm("msg_enable");
// Shared by all devices of this core, so the version banner is printed for the first one only.
static int version_printed asm("version_printed");

// Bounds the time spent in one interrupt: after the eleventh pass the loop leaves even if the chip
// still reports causes.
#define MAX_SERVICE 11      // passes of the service loop per interrupt
#define RX_WALK_LIMIT 9     // ring entries read per walk
#define TX_TIMEOUT 50       // ticks
// Both limits apply to the count in the frame header, which includes the 4 header bytes: 64 to
// 1522 there means 60 to 1518 bytes of frame.
#define RX_COUNT_MIN 64       // frame header count limits
#define RX_COUNT_MAX 1522

// A debug site that prints only while switched on, then dumps the stack when
// its record asks for it.
#define ei_dbg(dev, fmt, ...)                                                      \
  DEBUG_SITE(fmt, (__dynamic_netdev_dbg(&site, dev, fmt, ##__VA_ARGS__),          \
                   ((site.line_class_flags >> 24) & DEBUG_SITE_STACK) ? dump_stack() : (void)0))

// The core's record sits at the start of the private area, so a board driver's own data has to
// follow it.
static inline ei_private* ei_of(const netdev_record* dev) { return static_cast<ei_private*>(netdev_private_area(dev)); }
static inline u16 reg(const netdev_record* dev, u8 offset) { return static_cast<u16>(dev->base_addr + offset); }
static inline u8 ei_inb(const netdev_record* dev, u8 offset) { return inb(reg(dev, offset)); }
static inline void ei_outb(const netdev_record* dev, u8 value, u8 offset) { outb(value, reg(dev, offset)); }

// EN0_IMR can only be written, since the same offset reads as a tally counter, so each change of
// the mask goes through here to keep imr_shadow true. Page 0 must be selected.
static void set_imr(netdev_record* dev, ei_private* ei, u8 mask) {
  ei->imr_shadow = mask;
  ei_outb(dev, mask, EN0_IMR);
}

// BNRY must stay inside the ring: one page below the ring's first page is
// its last page. A value below PSTART would never meet the chip's write
// page, and the chip would overwrite frames not yet read.
static u8 boundary_before(const ei_private* ei, u8 page) {
  // With a ring from page 0x4c up to, but not including, 0x80, page 0x50 gives 0x4f and page 0x4c
  // wraps to 0x7f.
  return page == ei->ring_first_page ? static_cast<u8>(ei->ring_end_page - 1) : static_cast<u8>(page - 1);
}

// ---- Receive filter and chip initialisation --------------------------------

static void do_set_multicast_list(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  if (dev->flags & (NETDEV_FLAG_PROMISC | NETDEV_FLAG_ALLMULTI)) {
    __builtin_memset(ei->mc_hash, 0xff, sizeof ei->mc_hash);
  } else {
    // Start from an empty image: the loop below only sets bits, so addresses that have left the
    // list would otherwise still pass.
    __builtin_memset(ei->mc_hash, 0, sizeof ei->mc_hash);
    if (netdev_multicast_count(dev)) {
      mc_address_entry* ha;
      for_each_multicast_address(ha, dev) {
        u32 crc = crc32_le(0xffffffffu, ha->addr, ETHER_ADDR_SIZE);
        // The chip indexes its filter with the top six bits of the CRC in
        // its own bit order, which is the reflected CRC read backwards.
        u8 index = static_cast<u8>(byte_rev_table[crc & 0xff] >> 2);
        // The upper three bits of the index choose the byte and the lower three the bit: index 43
        // sets bit 3 of mc_hash[5]. Addresses that share an index share the bit, so the filter can
        // pass groups nobody asked for.
        ei->mc_hash[index >> 3] |= static_cast<u8>(1u << (index & 7));
      }
    }
  }
  if (netdev_is_running(dev)) ei_outb(dev, 0x04, EN0_RXCR);
  // The MAR registers are on page 1, where offsets 0x8 to 0xf mean something else than on page 0.
  // E8390_CMD is written the same way on both pages, which is what makes the way back possible.
  ei_outb(dev, E8390_NODMA | E8390_PAGE1, E8390_CMD);
  for (u8 i = 0; i < 8; ++i) ei_outb(dev, ei->mc_hash[i], static_cast<u8>(EN1_MULT + i));
  ei_outb(dev, E8390_NODMA | E8390_PAGE0, E8390_CMD);
  if (dev->flags & NETDEV_FLAG_PROMISC)
    ei_outb(dev, 0x1c, EN0_RXCR);
  else if ((dev->flags & NETDEV_FLAG_ALLMULTI) || netdev_multicast_count(dev))
    ei_outb(dev, 0x0c, EN0_RXCR);
  else
    ei_outb(dev, 0x04, EN0_RXCR);
}

// Brings the chip from any state to an empty ring and two free transmit buffers. With startp zero
// it stays stopped with interrupts masked, as ei_close needs; otherwise it ends up running. Frames
// still in card memory are forgotten. It takes no lock itself.
static void __NS8390_init(netdev_record* dev, int startp) {
  ei_private* ei = ei_of(dev);
  u8 dcr = 0x48;
  // Byte-wide cards keep 0x48; word-wide ones get 0x49, or 0x4b when big_endian is set too.
  // big_endian alone has no effect.
  if (ei->mode_bits & ei_private::word_wide) dcr = (ei->mode_bits & ei_private::big_endian) ? 0x4b : 0x49;

  ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_STOP, E8390_CMD);
  ei_outb(dev, dcr, EN0_DCFG);
  ei_outb(dev, 0x00, EN0_RCNTLO);
  ei_outb(dev, 0x00, EN0_RCNTHI);
  ei_outb(dev, 0x20, EN0_RXCR);  // monitor: nothing stored yet
  ei_outb(dev, 0x02, EN0_TXCR);  // internal loopback
  ei_outb(dev, ei->tx_first_page, EN0_TPSR);
  ei->tx1 = ei->tx2 = 0;
  ei_outb(dev, ei->ring_first_page, EN0_STARTPG);
  // The boundary starts on the ring's last page and CURR, set below, on its first. ei_receive adds
  // one to the boundary, wraps it to the first page, finds it equal to CURR and so sees an empty
  // ring.
  ei_outb(dev, static_cast<u8>(ei->ring_end_page - 1), EN0_BOUNDARY);
  ei->next_rx_page = ei->ring_first_page;
  ei_outb(dev, ei->ring_end_page, EN0_STOPPG);
  // Writing a one to an ISR bit clears it, so this drops all old causes.
  ei_outb(dev, 0xff, EN0_ISR);
  set_imr(dev, ei, 0x00);

  ei_outb(dev, E8390_NODMA | E8390_PAGE1 | E8390_STOP, E8390_CMD);
  for (u8 i = 0; i < 6; ++i) {
    ei_outb(dev, dev->dev_addr[i], static_cast<u8>(EN1_PHYS + i));
    // With probe messages on, each address byte is read back at once, while page 1 is still
    // selected. A mismatch is only reported; initialisation goes on.
    if ((ei->msg_enable & MSG_PROBE) && ei_inb(dev, static_cast<u8>(EN1_PHYS + i)) != dev->dev_addr[i])
      netdev_err(dev, "Hw. address read/write mismap %d\n", i);
  }
  ei_outb(dev, ei->ring_first_page, EN1_CURPAG);
  ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_STOP, E8390_CMD);

  ei->mode_bits &= static_cast<u8>(~ei_private::txing);
  ei->tx1 = ei->tx2 = 0;
  if (!startp) return;
  // Clear the causes again just before unmasking, so that nothing left from the setup raises an
  // interrupt.
  ei_outb(dev, 0xff, EN0_ISR);
  set_imr(dev, ei, ENISR_ALL);
  // The chip is started while still in loopback, and the next write connects the transmitter. The
  // multicast image goes in last and leaves the receive mode that fits the device's flags.
  ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
  ei_outb(dev, 0x00, EN0_TXCR);
  ei_outb(dev, 0x04, EN0_RXCR);
  do_set_multicast_list(dev);
}

// ---- Open, close, statistics, filter ---------------------------------------

int ei_open(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  // A positive timeout chosen by the board driver is kept.
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = TX_TIMEOUT;
  flags = spinlock_take_saving(&ei->state_lock);
  __NS8390_init(dev, 1);
  netdev_start_tx(dev);
  spinlock_release_restoring(&ei->state_lock, flags);
  ei->mode_bits &= static_cast<u8>(~ei_private::irq_masked);
  return 0;
}

int ei_close(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  flags = spinlock_take_saving(&ei->state_lock);
  // Zero leaves the chip stopped and masked, and resets the transmit bookkeeping, so frames still
  // waiting on the card are not sent.
  __NS8390_init(dev, 0);
  spinlock_release_restoring(&ei->state_lock, flags);
  netdev_stop_tx(dev);
  return 0;
}

// The chip's tallies restart when read, hence they are added to the running totals. ei_get_stats
// and the counter interrupt both collect them this way, and the lock keeps the two from mixing
// their updates.
netdev_counters* ei_get_stats(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  // A closed device reports the totals gathered so far and leaves the chip alone.
  if (!netdev_is_running(dev)) return &dev->stats;
  flags = spinlock_take_saving(&ei->state_lock);
  dev->stats.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
  dev->stats.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
  dev->stats.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
  spinlock_release_restoring(&ei->state_lock, flags);
  return &dev->stats;
}

void ei_set_multicast_list(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  flags = spinlock_take_saving(&ei->state_lock);
  do_set_multicast_list(dev);
  spinlock_release_restoring(&ei->state_lock, flags);
}

// ---- Transmit ---------------------------------------------------------------

static void trigger_send(netdev_record* dev, unsigned int length, u8 start_page) {
  ei_outb(dev, E8390_NODMA | E8390_PAGE0, E8390_CMD);
  // The chip has one set of length and page registers, so they must not change while a
  // transmission is using them.
  if (ei_inb(dev, E8390_CMD) & E8390_TRANS) {
    netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
    return;
  }
  // The length goes out in two halves: 1514 is 0x05ea, so 0xea and then 0x05. The command comes
  // last because it starts the transmission with whatever the registers hold.
  ei_outb(dev, static_cast<u8>(length & 0xff), EN0_TCNTLO);
  ei_outb(dev, static_cast<u8>(length >> 8), EN0_TCNTHI);
  ei_outb(dev, start_page, EN0_TPSR);
  ei_outb(dev, E8390_NODMA | E8390_TRANS | E8390_START, E8390_CMD);
}

// Copies the frame into a free card buffer and starts it if the transmitter is idle; otherwise the
// length stays in tx1 or tx2 and ei_tx_intr starts it later. Returning TRANSMIT_TAKEN means the
// buffer has been freed here, while TRANSMIT_BUSY leaves it with the caller.
static int __ei_start_xmit(socket_buffer* skb, netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  unsigned char padded[ETHER_MIN_FRAME];
  const unsigned char* data = skb->data;
  int send_length = static_cast<int>(skb->len);
  if (skb->len < ETHER_MIN_FRAME) {
    // Short frames are padded with zeros from a stack copy, so neither old stack bytes nor memory
    // past the end of the buffer reach the wire.
    __builtin_memset(padded, 0, sizeof padded);
    memcpy(padded, skb->data, skb->len);
    data = padded;
    send_length = ETHER_MIN_FRAME;
  }

  // Mask the chip first, then keep the line away while the frame is copied
  // into card memory, which can take long on a slow bus.
  flags = spinlock_take_saving(&ei->state_lock);
  set_imr(dev, ei, 0x00);
  spinlock_release_restoring(&ei->state_lock, flags);

  // The nosync form does not wait for a handler already running on another processor; taking the
  // lock on the next line does that.
  disable_irq_nosync(dev->irq);
  spinlock_take(&ei->state_lock);
  ei->mode_bits |= ei_private::irq_masked;

  bool first = false;
  u8 output_page;
  int txing = (ei->mode_bits & ei_private::txing) ? 1 : 0;
  // A value of zero marks a buffer as free. Claiming it by storing the length before the copy is
  // fine because the lock is held until the state is settled.
  if (ei->tx1 == 0) {
    first = true;
    output_page = ei->tx_first_page;
    ei->tx1 = static_cast<s16>(send_length);
    if ((ei->msg_enable & MSG_TX_QUEUED) && ei->tx2 > 0)
      ei_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx, txing);
  } else if (ei->tx2 == 0) {
    // The second buffer begins six pages after the first: with tx_first_page 0x40 it is at 0x46.
    output_page = static_cast<u8>(ei->tx_first_page + TX_PAGES / 2);
    ei->tx2 = static_cast<s16>(send_length);
    if ((ei->msg_enable & MSG_TX_QUEUED) && ei->tx1 > 0)
      ei_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx, txing);
  } else {
    if (ei->msg_enable & MSG_TX_ERROR)
      ei_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
    // Undo everything taken above before refusing the frame. Missing out the mask or enable_irq
    // would leave the card without interrupts, and then no completion could free a buffer.
    ei->mode_bits &= static_cast<u8>(~ei_private::irq_masked);
    netdev_stop_tx(dev);
    set_imr(dev, ei, ENISR_ALL);
    spinlock_release(&ei->state_lock);
    enable_irq(dev->irq);
    dev->stats.tx_errors++;
    return TRANSMIT_BUSY;
  }

  ei->on_block_out(dev, send_length, data, output_page);

  // The value read before the copy is still right, since completions change txing only under the
  // lock held here.
  if (txing) {
    ei->tx_waiting++;
  } else {
    ei->mode_bits |= ei_private::txing;
    trigger_send(dev, static_cast<unsigned>(send_length), output_page);
    if (first) {
      // From waiting to being sent: -1 replaces the length, and ei_tx_intr looks for the negative
      // value to tell which buffer has finished. lasttx gets -1 or -2 for a start from here, and 1
      // or 2 for a start from the completion.
      ei->tx1 = -1;
      ei->lasttx = -1;
    } else {
      ei->tx2 = -1;
      ei->lasttx = -2;
    }
  }

  // With both buffers in use the queue stops, so the next frame is held back by the stack rather
  // than refused here. ei_tx_intr wakes it once a buffer is free.
  if (ei->tx1 && ei->tx2)
    netdev_stop_tx(dev);
  else
    netdev_start_tx(dev);

  ei->mode_bits &= static_cast<u8>(~ei_private::irq_masked);
  set_imr(dev, ei, ENISR_ALL);
  spinlock_release(&ei->state_lock);
  enable_irq(dev->irq);

  // Time stamps need the buffer, so they come before it is freed.
  skb_clone_tx_timestamp(skb);
  if (buffer_shared_info_of(skb)->tx_flags & (BUFFER_TX_SW_STAMP | BUFFER_TX_SCHED_STAMP)) skb_tstamp_tx(skb, nullptr);
  dev_kfree_skb_any_reason(skb, FREE_REASON_CONSUMED);
  // Counts what was sent including padding, and uses the local length because skb is gone by now.
  dev->stats.tx_bytes += static_cast<unsigned>(send_length);
  return TRANSMIT_TAKEN;
}

int ei_start_xmit(socket_buffer* skb, netdev_record* dev) { return __ei_start_xmit(skb, dev); }

// The watchdog measures from this stamp. A frame started from the completion does not pass through
// the transmit callback at that moment, so the stamp is renewed by hand. Comparing first avoids
// writing a shared cache line for nothing.
static void note_tx_start(netdev_record* dev) {
  tx_queue_record* q = netdev_tx_queue(dev, 0);
  unsigned long now = static_cast<unsigned long>(jiffies);
  if (q->trans_start != now) q->trans_start = now;
}

// Handles the end of one transmission: frees its buffer, starts the other one if a frame waits
// there, then counts the result. Called with state_lock held, also by ei_tx_err for aborted
// frames.
static void ei_tx_intr(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  // Read the status before anything else, because trigger_send below may start a new frame and the
  // register would then describe that one.
  u8 status = ei_inb(dev, EN0_TSR);
  ei_outb(dev, ENISR_TX, EN0_ISR);
  ei->tx_waiting--;

  if (ei->tx1 < 0) {
    if (ei->lasttx != 1 && ei->lasttx != -1)
      _printk(TAVIK_LOG_ERROR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->board_name, ei->lasttx, ei->tx1);
    ei->tx1 = 0;
    // A positive tx2 is the length of a frame copied while buffer one was being sent. It goes out
    // now without waiting for the stack, which keeps the gap on the wire short.
    if (ei->tx2 > 0) {
      ei->mode_bits |= ei_private::txing;
      trigger_send(dev, static_cast<unsigned>(ei->tx2), static_cast<u8>(ei->tx_first_page + TX_PAGES / 2));
      note_tx_start(dev);
      ei->tx2 = -1;
      ei->lasttx = 2;
    } else {
      ei->mode_bits &= static_cast<u8>(~ei_private::txing);
      // Neither buffer has work. 20 records that buffer one finished last, and 10 below does so
      // for buffer two; the checks on lasttx accept neither as a frame in progress.
      ei->lasttx = 20;
    }
  } else if (ei->tx2 < 0) {
    if (ei->lasttx != 2 && ei->lasttx != -2)
      _printk(TAVIK_LOG_ERROR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->board_name, ei->lasttx, ei->tx2);
    ei->tx2 = 0;
    if (ei->tx1 > 0) {
      ei->mode_bits |= ei_private::txing;
      trigger_send(dev, static_cast<unsigned>(ei->tx1), ei->tx_first_page);
      note_tx_start(dev);
      ei->tx1 = -1;
      ei->lasttx = 1;
    } else {
      ei->mode_bits &= static_cast<u8>(~ei_private::txing);
      ei->lasttx = 10;
    }
  }

  if (status & ENTSR_COL) dev->stats.collisions++;
  if (status & ENTSR_PTX) {
    dev->stats.tx_packets++;
  } else {
    dev->stats.tx_errors++;
    if (status & ENTSR_ABT) {
      dev->stats.tx_aborted_errors++;
      // An aborted frame has used up Ethernet's limit of 16 attempts, each ending in a collision.
      dev->stats.collisions += 16;
    }
    if (status & ENTSR_CRS) dev->stats.tx_carrier_errors++;
    if (status & ENTSR_FU) dev->stats.tx_fifo_errors++;
    if (status & ENTSR_CDH) dev->stats.tx_heartbeat_errors++;
    if (status & ENTSR_OWC) dev->stats.tx_window_errors++;
  }
  // One of the two buffers has just become free, so the stack may send again.
  netif_tx_wake_queue(netdev_tx_queue(dev, 0));
}

static void ei_tx_err(netdev_record* dev) {
  u8 status = ei_inb(dev, EN0_TSR);
  ei_outb(dev, ENISR_TX_ERR, EN0_ISR);
  // Aborted and underrun frames are finished; the completion counts them.
  if (status & (ENTSR_ABT | ENTSR_FU)) {
    ei_tx_intr(dev);
    return;
  }
  // Other errors are only counted. The buffers and txing stay as they are, so the frame still
  // belongs to the transmitter.
  dev->stats.tx_errors++;
  if (status & ENTSR_CRS) dev->stats.tx_carrier_errors++;
  if (status & ENTSR_CDH) dev->stats.tx_heartbeat_errors++;
  if (status & ENTSR_OWC) dev->stats.tx_window_errors++;
}

// ---- Receive ----------------------------------------------------------------

static void ei_receive(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  int ring_pages = ei->ring_end_page - ei->ring_first_page;

  for (int entry = 0; entry < RX_WALK_LIMIT; ++entry) {
    // CURR is visible on page 1 only, the boundary on page 0, so the page is switched over and
    // back for every entry.
    ei_outb(dev, E8390_NODMA | E8390_PAGE1, E8390_CMD);
    u8 curr = ei_inb(dev, EN1_CURPAG);
    ei_outb(dev, E8390_NODMA | E8390_PAGE0, E8390_CMD);

    u8 this_frame = static_cast<u8>(ei_inb(dev, EN0_BOUNDARY) + 1);
    if (this_frame >= ei->ring_end_page) this_frame = ei->ring_first_page;
    if ((ei->msg_enable & MSG_RX_STATUS) && this_frame != ei->next_rx_page && !(this_frame == 0 && curr == 0xff))
      netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->next_rx_page);
    // The next page to read is the one the chip will write next: nothing is left.
    if (this_frame == curr) break;

    e8390_pkt_hdr header;
    ei->on_get_rx_header(dev, &header, this_frame);
    int count = header.count;
    // Page on which the next frame should start. A frame at 0x50 with count 300 covers 0x50 and
    // 0x51, giving 0x52.
    u8 expected = static_cast<u8>(this_frame + 1 + (count >> 8));
    int next = header.next;
    // The chip may be one page further on, and either value may have wrapped. In a ring from 0x4c
    // to 0x80, 52 pages, a frame at 0x7f with count 300 gives 0x81, and 0x81 - 52 is 0x4d, its
    // true successor.
    if (next != expected && next != expected + 1 && next != expected - ring_pages && next != expected + 1 - ring_pages) {
      // The header cannot be trusted: drop the ring's contents and pick up
      // again where the chip writes.
      ei->next_rx_page = curr;
      ei_outb(dev, boundary_before(ei, curr), EN0_BOUNDARY);
      dev->stats.rx_errors++;
      continue;
    }

    // Past the link check the next page is believed even when the size is not, so a frame of bad
    // length is skipped alone and the walk continues behind it.
    if (count < RX_COUNT_MIN || count > RX_COUNT_MAX) {
      if (ei->msg_enable & MSG_RX_STATUS)
        ei_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count, header.status, header.next);
      dev->stats.rx_errors++;
      dev->stats.rx_length_errors++;
    } else if ((header.status & 0x0f) == ENTSR_PTX) {
      int length = count - static_cast<int>(sizeof header);
      // Two bytes more than the frame, for the reserve below.
      socket_buffer* skb = rx_buffer_alloc(dev, static_cast<unsigned>(length + 2));
      if (!skb) {
        if (ei->msg_enable & MSG_RX_ERROR) netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", length);
        dev->stats.rx_dropped++;
        break;  // the frame stays in the ring for the next pass
      }
      buffer_reserve(skb, 2);  // aligns the network header
      skb_put(skb, static_cast<unsigned>(length));
      // Skips the chip's header: a frame on page 0x50 has its data at ring offset 0x5004.
      ei->on_block_in(dev, length, skb, static_cast<u16>(this_frame * 256 + sizeof header));
      skb->protocol = eth_type_trans(skb, dev);
      if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
      dev->stats.rx_packets++;
      dev->stats.rx_bytes += static_cast<unsigned>(length);
      if (header.status & 0x20) dev->stats.multicast++;
    } else {
      if (ei->msg_enable & MSG_RX_ERROR)
        netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", header.status, header.next, count);
      dev->stats.rx_errors++;
      if (header.status & 0x08) dev->stats.rx_fifo_errors++;
    }

    u8 next_page = header.next;
    // A next page that has not been wrapped passes the check above, for example 0x80 after a frame
    // at 0x7e with count 300. It is brought back to the ring's start here.
    if (next_page >= ei->ring_end_page) {
      netdev_notice(dev, "next frame inconsistency, %#2x\n", next_page);
      next_page = ei->ring_first_page;
    }
    ei->next_rx_page = next_page;
    // Moving the boundary frees the frame's pages for the chip, so it must come after on_block_in
    // has copied the data out.
    ei_outb(dev, boundary_before(ei, next_page), EN0_BOUNDARY);
  }
  ei_outb(dev, ENISR_RX | ENISR_RX_ERR, EN0_ISR);
}

// The ring is full and the chip has stopped storing. Stop it, drain the ring
// in loopback so nothing new arrives, restart, and repeat a transmission the
// stop cut short.
static void ei_rx_overrun(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  // Taken before the stop command below overwrites the register.
  u8 was_txing = ei_inb(dev, E8390_CMD) & E8390_TRANS;
  ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_STOP, E8390_CMD);
  if (ei->msg_enable & MSG_RX_ERROR) ei_dbg(dev, "Receiver overrun\n");
  dev->stats.rx_over_errors++;
  busy_wait_ms(10);  // the chip finishes what it was doing within this
  ei_outb(dev, 0x00, EN0_RCNTLO);
  ei_outb(dev, 0x00, EN0_RCNTHI);
  // A transmission was under way, yet neither a completion nor an error is pending, so no
  // interrupt would ever report it. If one is pending, the service loop handles it and sending
  // again would duplicate the frame.
  bool must_resend = was_txing && !(ei_inb(dev, EN0_ISR) & (ENISR_TX | ENISR_TX_ERR));
  ei_outb(dev, 0x02, EN0_TXCR);
  ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
  ei_receive(dev);
  // Acknowledged only after the drain has made room in the ring.
  ei_outb(dev, ENISR_OVER, EN0_ISR);
  ei_outb(dev, 0x00, EN0_TXCR);
  // Setting the transmit bit is enough: the length and page registers still describe the frame, as
  // nothing above writes to them.
  if (must_resend) ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_START | E8390_TRANS, E8390_CMD);
}

// ---- Interrupts -------------------------------------------------------------

static int __ei_interrupt(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  spinlock_take(&ei->state_lock);
  if (ei->mode_bits & ei_private::irq_masked) {
    // Show the mask as last programmed: reading offset 0xf here would
    // consume the missed-frame tally.
    netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", ei_inb(dev, EN0_ISR),
               ei->imr_shadow);
    spinlock_release(&ei->state_lock);
    return IRQ_RESULT_NONE;
  }

  ei_outb(dev, E8390_NODMA | E8390_PAGE0, E8390_CMD);
  if (ei->msg_enable & MSG_INTERRUPT) ei_dbg(dev, "interrupt(isr=%#2.2x)\n", ei_inb(dev, EN0_ISR));

  u8 isr = ei_inb(dev, EN0_ISR);
  // Nothing pending on this card. Saying so lets the kernel ask other devices on a shared line.
  if (!isr) {
    spinlock_release(&ei->state_lock);
    return IRQ_RESULT_NONE;
  }

  for (int pass = 1;; ++pass) {
    // The device is being closed or is not open yet: acknowledge what is pending so the line
    // drops, but leave ring and buffers alone. Clearing isr skips the report after the loop.
    if (!netdev_is_running(dev)) {
      netdev_warn(dev, "interrupt from stopped card\n");
      ei_outb(dev, isr, EN0_ISR);
      isr = 0;
      break;
    }
    // Overrun recovery walks the ring itself, so a receive cause seen with it needs no second
    // walk.
    if (isr & ENISR_OVER)
      ei_rx_overrun(dev);
    else if (isr & (ENISR_RX | ENISR_RX_ERR))
      ei_receive(dev);
    // Only one of the two is served per pass because both read the same status register; an error
    // bit left standing shows up when ISR is read again.
    if (isr & ENISR_TX)
      ei_tx_intr(dev);
    else if (isr & ENISR_TX_ERR)
      ei_tx_err(dev);
    if (isr & ENISR_COUNTERS) {
      dev->stats.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
      dev->stats.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
      dev->stats.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
      ei_outb(dev, ENISR_COUNTERS, EN0_ISR);
    }
    if (isr & ENISR_RDC) ei_outb(dev, ENISR_RDC, EN0_ISR);
    ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
    isr = ei_inb(dev, EN0_ISR);
    // Leaving at the limit keeps isr nonzero, and the check after the loop depends on that.
    if (!isr || pass == MAX_SERVICE) break;
  }

  if (isr && (ei->msg_enable & MSG_INTERRUPT)) {
    ei_outb(dev, E8390_NODMA | E8390_PAGE0 | E8390_START, E8390_CMD);
    if (isr != 0xff) netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", isr);
    ei_outb(dev, ENISR_ALL, EN0_ISR);
  }
  spinlock_release(&ei->state_lock);
  return IRQ_RESULT_HANDLED;
}

int ei_interrupt(int irq, void* dev_id) {
  (void)irq;
  return __ei_interrupt(static_cast<netdev_record*>(dev_id));
}

// Serves the card when interrupts cannot be relied on, as for a network console. With the line
// disabled, the real handler cannot run alongside this one.
void ei_poll(netdev_record* dev) {
  disable_irq(static_cast<unsigned>(dev->irq));
  __ei_interrupt(dev);
  enable_irq(static_cast<unsigned>(dev->irq));
}

// Runs when the stack finds a transmission overdue. It logs what the chip says, then resets the
// board and initialises the chip from scratch, which drops the frames in both transmit buffers and
// in the ring.
static void __ei_tx_timeout(netdev_record* dev, unsigned int txqueue) {
  (void)txqueue;
  ei_private* ei = ei_of(dev);
  unsigned long flags;
  unsigned long now = static_cast<unsigned long>(jiffies);
  unsigned long started = dev_trans_start(dev);
  dev->stats.tx_errors++;

  flags = spinlock_take_saving(&ei->state_lock);
  u8 tsr = ei_inb(dev, EN0_TSR);
  u8 isr = ei_inb(dev, EN0_ISR);
  spinlock_release_restoring(&ei->state_lock, flags);

  ei_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
         (tsr & ENTSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", tsr, isr,
         static_cast<int>(now - started));

  // No cause pending and not one packet ever sent suggests the wrong connector. The switch is made
  // before on_reset runs, and a later timeout under the same conditions switches back.
  if (!isr && !dev->stats.tx_packets) ei->xcvr_select ^= 1;  // try the other transceiver

  // The line is kept off for the whole reset, so the handler does not spin on the lock while the
  // board restarts.
  disable_irq_nosync(static_cast<unsigned>(dev->irq));
  spinlock_take(&ei->state_lock);
  ei->on_reset(dev);
  __NS8390_init(dev, 1);
  spinlock_release(&ei->state_lock);
  enable_irq(static_cast<unsigned>(dev->irq));
  // __NS8390_init has freed both buffers, so a queue stopped for lack of them can run again.
  netif_tx_wake_queue(netdev_tx_queue(dev, 0));
}

void ei_tx_timeout(netdev_record* dev, unsigned int txqueue) { __ei_tx_timeout(dev, txqueue); }

// ---- Allocation -------------------------------------------------------------

// The lowest p message bits; values that name no bit count (above 31, or
// negative) choose a useful default set. Unsigned arithmetic keeps 31 from
// overflowing.
static constexpr u32 msg_level(int param) {
  unsigned p = static_cast<unsigned>(param);
  // A level of 3 gives 0x07, the lowest three bits. Negative values turn into large unsigned ones
  // and so take the default branch, as the checks below confirm for -1.
  return p > 31 ? (MSG_DRIVER | MSG_PROBE | MSG_RX_ERROR | MSG_TX_ERROR) : p ? (1u << p) - 1u : 0u;
}
// Evaluated by the compiler, which refuses to build an overflowing form.
static_assert(msg_level(31) == 0x7fffffffu && msg_level(32) == 0xc3u && msg_level(-1) == 0xc3u &&
              msg_level(1) == 0x01u && msg_level(0) == 0u);

// Setup callback that alloc_netdev_mqs runs on the new device, so lock and message mask are ready
// before the board driver sees it.
static void ethdev_setup(netdev_record* dev) {
  ei_private* ei = ei_of(dev);
  ether_setup(dev);
  spinlock_init(&ei->state_lock);
  ei->msg_enable = msg_level(msg_enable);
  if ((ei->msg_enable & MSG_DRIVER) && version_printed++ == 0) _printk(TAVIK_LOG_INFO "%s", version);
}

// size is the room the board driver wants behind ei_private for itself. Before the device is
// opened, the driver must fill in the ring and transmit pages and the four callbacks, which the
// core calls without checking for null. Returns null when allocation fails.
netdev_record* __alloc_ei_netdev(int size) {
  netdev_record* dev = alloc_netdev_mqs(static_cast<int>(sizeof(ei_private)) + size, "eth%d", NAME_ASSIGN_UNKNOWN,
                                     ethdev_setup, 1, 1);
  if (dev) dev->netdev_ops = &ei_netdev_ops;
  return dev;
}

// For board drivers. Unlike ei_open it takes no lock, so the caller has to keep the interrupt
// handler and other register users away.
void NS8390_init(netdev_record* dev, int startp) { __NS8390_init(dev, startp); }

// Default operations for devices from __alloc_ei_netdev. The handlers are exported one by one as
// well, so a board driver can build a table of its own, for instance to wrap ei_open.
const netdev_callbacks ei_netdev_ops = {
    .on_dev_init = nullptr,
    .on_dev_uninit = nullptr,
    .on_open = ei_open,
    .on_close = ei_close,
    .on_transmit = ei_start_xmit,
    .on_rx_mode = ei_set_multicast_list,
    .on_rx_mode_snapshot = nullptr,
    .on_set_hw_address = eth_mac_addr,
    .on_check_hw_address = eth_validate_addr,
    .on_tx_watchdog = ei_tx_timeout,
    .on_read_stats64 = nullptr,
    .on_read_stats = ei_get_stats,
    .on_carrier_change = nullptr,
    .on_poll_without_irq = ei_poll,
};

}  // extern "C"

TAVIK_PUBLISH(ei_open);
TAVIK_PUBLISH(ei_close);
TAVIK_PUBLISH(ei_start_xmit);
TAVIK_PUBLISH(ei_get_stats);
TAVIK_PUBLISH(ei_set_multicast_list);
TAVIK_PUBLISH(ei_tx_timeout);
TAVIK_PUBLISH(ei_interrupt);
TAVIK_PUBLISH(ei_poll);
TAVIK_PUBLISH(ei_netdev_ops);
TAVIK_PUBLISH(__alloc_ei_netdev);
TAVIK_PUBLISH(NS8390_init);

// Mode 0444 makes the value readable but not writable through sysfs; it is set when the module is
// loaded.
TAVIK_PARAM_INT(msg_enable, 0444, "Debug message level (see tavik/netdevice.h for bitmap)");
TAVIK_DESCRIPTION("National Semiconductor 8390 core driver");
