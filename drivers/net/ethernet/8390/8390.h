// The 8390 core's interface for board drivers: the private record at the
// start of every device's private area, the register map and the exports.
#pragma once
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"
#include "tavik/spinlock.h"

// The 4-byte header the chip writes at the start of each received frame.
struct e8390_pkt_hdr {
  u8 status;  // receive status
  u8 next;    // page after the frame
  u16 count;  // bytes of the frame including this header
};

struct ei_private {
  const char* board_name;
  void (*on_reset)(struct netdev_record* dev);
  void (*on_get_rx_header)(struct netdev_record* dev, struct e8390_pkt_hdr* header, u8 ring_page);
  void (*on_block_out)(struct netdev_record* dev, int count, const unsigned char* data, u8 start_page);
  void (*on_block_in)(struct netdev_record* dev, int count, struct socket_buffer* skb, u16 ring_offset);
  unsigned long board_words[3];
  u8 mc_hash[8];  // multicast filter image, MAR0 first
  u8 mode_bits;
  u8 tx_first_page;
  u8 ring_first_page;
  u8 ring_end_page;
  u8 next_rx_page;
  u8 xcvr_select;
  u8 tx_waiting;
  u8 imr_shadow;  // the interrupt mask the core last programmed
  s16 tx1, tx2;   // 0 free, > 0 bytes waiting, -1 being sent
  s16 lasttx;
  u8 board_bytes[3];
  void* board_pointer;
  spinlock_word state_lock;
  unsigned long board_word;
  u32 msg_enable;

  // mode_bits
  static constexpr u8 word_wide = 0x02;
  static constexpr u8 big_endian = 0x04;
  static constexpr u8 txing = 0x08;
  static constexpr u8 irq_masked = 0x10;
};
static_assert(sizeof(ei_private) == 128, "ei_private layout");
static_assert(offsetof(ei_private, mc_hash) == 64, "ei_private layout");
static_assert(offsetof(ei_private, tx1) == 80, "ei_private layout");
static_assert(offsetof(ei_private, state_lock) == 104, "ei_private layout");
static_assert(offsetof(ei_private, msg_enable) == 120, "ei_private layout");

// Chip registers, as offsets from the device's I/O base. Page 0 unless noted.
enum e8390_reg : u8 {
  E8390_CMD = 0x0,
  EN0_STARTPG = 0x1,  // PSTART (write)
  EN0_STOPPG = 0x2,   // PSTOP (write)
  EN0_BOUNDARY = 0x3, // BNRY
  EN0_TPSR = 0x4,     // write
  EN0_TSR = 0x4,      // read
  EN0_TCNTLO = 0x5,   // TBCR0
  EN0_TCNTHI = 0x6,   // TBCR1
  EN0_ISR = 0x7,
  EN0_RSARLO = 0x8,   // remote start address (board drivers)
  EN0_RSARHI = 0x9,
  EN0_RCNTLO = 0xa,   // RBCR0
  EN0_RCNTHI = 0xb,   // RBCR1
  EN0_RXCR = 0xc,     // RCR (write)
  EN0_TXCR = 0xd,     // TCR (write)
  EN0_COUNTER0 = 0xd, // CNTR0 (read)
  EN0_DCFG = 0xe,     // DCR (write)
  EN0_COUNTER1 = 0xe, // CNTR1 (read)
  EN0_IMR = 0xf,      // write
  EN0_COUNTER2 = 0xf, // CNTR2 (read)
  EN1_PHYS = 0x1,     // page 1: PAR0..PAR5
  EN1_CURPAG = 0x7,   // page 1: CURR
  EN1_MULT = 0x8,     // page 1: MAR0..MAR7
};

// Command register values.
#define E8390_STOP 0x01
#define E8390_START 0x02
#define E8390_TRANS 0x04
#define E8390_RREAD 0x08
#define E8390_RWRITE 0x10
#define E8390_NODMA 0x20
#define E8390_PAGE0 0x00
#define E8390_PAGE1 0x40

// Interrupt causes.
#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_RESET 0x80
#define ENISR_ALL 0x3f

// Transmit status.
#define ENTSR_PTX 0x01
#define ENTSR_COL 0x04
#define ENTSR_ABT 0x08
#define ENTSR_CRS 0x10
#define ENTSR_FU 0x20
#define ENTSR_CDH 0x40
#define ENTSR_OWC 0x80

#define TX_PAGES 12  // two transmit buffers of six pages

extern "C" {
extern const struct netdev_callbacks ei_netdev_ops;
int ei_open(struct netdev_record* dev);
int ei_close(struct netdev_record* dev);
int ei_start_xmit(struct socket_buffer* skb, struct netdev_record* dev);
struct netdev_counters* ei_get_stats(struct netdev_record* dev);
void ei_set_multicast_list(struct netdev_record* dev);
void ei_tx_timeout(struct netdev_record* dev, unsigned int txqueue);
int ei_interrupt(int irq, void* dev_id);
void ei_poll(struct netdev_record* dev);
struct netdev_record* __alloc_ei_netdev(int size);
void NS8390_init(struct netdev_record* dev, int startp);
}
