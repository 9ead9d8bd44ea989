// Socket buffers: one frame in a linear data area, with room before it
// (headroom) and the shared information block after it.
#pragma once
#include "tavik/kmalloc.h"
#include "tavik/types.h"

struct netdev_record;

// Transmit flags of the shared information block.
#define BUFFER_TX_HW_STAMP 0x01u
#define BUFFER_TX_SW_STAMP 0x02u
#define BUFFER_TX_SCHED_STAMP 0x80u

// Why a buffer is freed.
#define FREE_REASON_CONSUMED 1
#define FREE_REASON_DROPPED 2

// Packet kinds that eth_type_trans assigns.
#define FRAME_TO_HOST 0
#define FRAME_BROADCAST 1
#define FRAME_MULTICAST 2
#define FRAME_TO_OTHER_HOST 3

struct buffer_hw_timestamps {
  u64 hwtstamp;
};

struct buffer_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;  // SKBTX_*
  u16 gso_size;
  u16 gso_segs;
};

struct socket_buffer {
  struct socket_buffer* next;
  struct socket_buffer* prev;
  struct netdev_record* dev;
  unsigned int len;  // bytes from data to tail
  unsigned int data_len;
  u16 protocol;  // network byte order
  u8 pkt_type;   // PACKET_*
  u8 pad_;
  u16 mac_header;  // offset from head
  u16 network_header;
  unsigned char* head;
  unsigned char* data;
  u32 tail;  // offset from head
  u32 end;   // offset from head of the shared information block
  u64 tstamp;
};

static inline struct buffer_shared_info* buffer_shared_info_of(const struct socket_buffer* skb) {
  return (struct buffer_shared_info*)(skb->head + skb->end);
}
static inline unsigned char* buffer_tail(const struct socket_buffer* skb) { return skb->head + skb->tail; }
static inline unsigned int buffer_headroom(const struct socket_buffer* skb) { return (unsigned int)(skb->data - skb->head); }
static inline void buffer_reserve(struct socket_buffer* skb, int len) {
  skb->data += len;
  skb->tail += len;
}

extern "C" {
struct socket_buffer* __netdev_alloc_skb(struct netdev_record* dev, unsigned int length, alloc_flags gfp_mask);
void* skb_put(struct socket_buffer* skb, unsigned int len);
void* skb_pull(struct socket_buffer* skb, unsigned int len);
void dev_kfree_skb_any_reason(struct socket_buffer* skb, int reason);
void consume_skb(struct socket_buffer* skb);
bool skb_defer_rx_timestamp(struct socket_buffer* skb);
void skb_clone_tx_timestamp(struct socket_buffer* skb);
void skb_tstamp_tx(struct socket_buffer* orig_skb, struct buffer_hw_timestamps* hwtstamps);
}

static inline struct socket_buffer* rx_buffer_alloc(struct netdev_record* dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, ALLOC_ATOMIC);
}

// Transmit time stamps a driver takes as it hands a frame over.
static inline void buffer_tx_timestamp(struct socket_buffer* skb) {
  skb_clone_tx_timestamp(skb);
  if (buffer_shared_info_of(skb)->tx_flags & (BUFFER_TX_SW_STAMP | BUFFER_TX_SCHED_STAMP)) skb_tstamp_tx(skb, 0);
}
