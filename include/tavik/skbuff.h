// Socket buffers: one frame in a linear data area, with room before it
// (headroom) and the shared information block after it.
#pragma once
#include "tavik/kmalloc.h"
#include "tavik/types.h"

struct net_device;

// Transmit flags of the shared information block.
#define SKBTX_HW_TSTAMP 0x01u
#define SKBTX_SW_TSTAMP 0x02u
#define SKBTX_SCHED_TSTAMP 0x80u

// Why a buffer is freed.
#define SKB_CONSUMED 1
#define SKB_DROP_REASON_NOT_SPECIFIED 2

// Packet kinds that eth_type_trans assigns.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

struct skb_shared_hwtstamps {
  u64 hwtstamp;
};

struct skb_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;  // SKBTX_*
  u16 gso_size;
  u16 gso_segs;
};

struct sk_buff {
  struct sk_buff* next;
  struct sk_buff* prev;
  struct net_device* dev;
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

static inline struct skb_shared_info* skb_shinfo(const struct sk_buff* skb) {
  return (struct skb_shared_info*)(skb->head + skb->end);
}
static inline unsigned char* skb_tail_pointer(const struct sk_buff* skb) { return skb->head + skb->tail; }
static inline unsigned int skb_headroom(const struct sk_buff* skb) { return (unsigned int)(skb->data - skb->head); }
static inline void skb_reserve(struct sk_buff* skb, int len) {
  skb->data += len;
  skb->tail += len;
}

extern "C" {
struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, gfp_t gfp_mask);
void* skb_put(struct sk_buff* skb, unsigned int len);
void* skb_pull(struct sk_buff* skb, unsigned int len);
void dev_kfree_skb_any_reason(struct sk_buff* skb, int reason);
void consume_skb(struct sk_buff* skb);
bool skb_defer_rx_timestamp(struct sk_buff* skb);
void skb_clone_tx_timestamp(struct sk_buff* skb);
void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps);
}

static inline struct sk_buff* netdev_alloc_skb(struct net_device* dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

// Transmit time stamps a driver takes as it hands a frame over.
static inline void skb_tx_timestamp(struct sk_buff* skb) {
  skb_clone_tx_timestamp(skb);
  if (skb_shinfo(skb)->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) skb_tstamp_tx(skb, 0);
}
