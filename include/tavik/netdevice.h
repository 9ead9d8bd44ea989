// Network devices as the host keeps them: the device record with its
// statistics, transmit queues and multicast list, the operation table a
// driver fills, and the services that allocate, register and report on
// devices. Drivers reach their own data through netdev_private_area().
#pragma once
#include "tavik/bitops.h"
#include "tavik/delay.h"
#include "tavik/types.h"

struct sk_buff;
struct net_device;
struct debug_site_record;
struct netdev_stats64;

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32

// Device flags word.
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_NOARP 0x80u
#define IFF_PROMISC 0x100u
#define IFF_ALLMULTI 0x200u
#define IFF_MULTICAST 0x1000u

// Message-level bits of a driver's message mask (its msg_enable).
#define MSG_DRIVER 0x0001     // driver banner
#define MSG_PROBE 0x0002      // probing and set-up checks
#define MSG_LINK 0x0004
#define MSG_TIMER 0x0008
#define MSG_IFDOWN 0x0010
#define MSG_IFUP 0x0020
#define MSG_RX_ERROR 0x0040   // receive errors
#define MSG_TX_ERROR 0x0080   // transmit errors
#define MSG_TX_QUEUED 0x0100  // frames queued for transmission
#define MSG_INTERRUPT 0x0200  // interrupt service
#define MSG_TX_DONE 0x0400
#define MSG_RX_STATUS 0x0800  // receive status and ring state

// Bits of the device's state word.
#define NETDEV_STATE_RUNNING 0  // set while the device is up
#define NETDEV_STATE_PRESENT 1

// Bits of a transmit queue's state word.
#define QUEUE_STATE_STOPPED 0

// Results of the transmit operation.
#define NETDEV_TX_OK 0
#define NETDEV_TX_BUSY 0x10

// Name-assignment kinds for alloc_netdev_mqs.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_USER 3  // chosen by the one who created the device

// The host's 21 device counters, in this order.
struct net_device_stats {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u64 rx_errors;
  u64 tx_errors;
  u64 rx_dropped;
  u64 tx_dropped;
  u64 multicast;
  u64 collisions;
  u64 rx_length_errors;
  u64 rx_over_errors;
  u64 rx_crc_errors;
  u64 rx_frame_errors;
  u64 rx_fifo_errors;
  u64 rx_missed_errors;
  u64 tx_aborted_errors;
  u64 tx_carrier_errors;
  u64 tx_fifo_errors;
  u64 tx_heartbeat_errors;
  u64 tx_window_errors;
};
static_assert(sizeof(net_device_stats) == 21 * 8, "net_device_stats layout");

struct netdev_queue {
  struct net_device* dev;
  unsigned long state;        // QUEUE_STATE_*
  unsigned long trans_start;  // tick of the last transmit start
};

struct list_head {
  struct list_head* next;
  struct list_head* prev;
};

// One entry of the multicast list; the list is circular through its head.
struct netdev_hw_addr {
  struct list_head list;
  u8 addr[MAX_ADDR_LEN];
};

struct netdev_hw_addr_list {
  struct list_head list;
  int count;
};

// A driver's operations; the host calls each slot by its role.
struct netdev_callbacks {
  int (*on_dev_init)(struct net_device* dev);
  void (*on_dev_uninit)(struct net_device* dev);
  int (*on_open)(struct net_device* dev);
  int (*on_close)(struct net_device* dev);
  int (*on_transmit)(struct sk_buff* skb, struct net_device* dev);
  void (*on_rx_mode)(struct net_device* dev);
  void (*on_rx_mode_snapshot)(struct net_device* dev, struct netdev_hw_addr_list* uc,
                              struct netdev_hw_addr_list* mc);
  int (*on_set_hw_address)(struct net_device* dev, void* sockaddr);
  int (*on_check_hw_address)(struct net_device* dev);
  void (*on_tx_watchdog)(struct net_device* dev, unsigned int txqueue);
  void (*on_read_stats64)(struct net_device* dev, struct netdev_stats64* stats);
  struct net_device_stats* (*on_read_stats)(struct net_device* dev);
  int (*on_carrier_change)(struct net_device* dev, bool up);
  void (*on_poll_without_irq)(struct net_device* dev);
};

struct ethtool_callbacks;
struct link_kind_ops;

struct net_device {
  char name[IFNAMSIZ];
  const struct netdev_callbacks* netdev_ops;
  const struct ethtool_callbacks* ethtool_ops;
  const struct link_kind_ops* rtnl_link_ops;
  unsigned long state;  // NETDEV_STATE_*
  unsigned int flags;   // IFF_*
  unsigned int priv_flags;
  u8 priv_flag_byte;
  u8 host_flags[7];
  u64 features;
  u64 hw_features;
  u64 vlan_features;
  unsigned long base_addr;  // I/O base: the port of chip register 0
  int irq;
  int watchdog_timeo;  // transmit watchdog time-out in ticks
  unsigned int mtu;
  unsigned short type;
  unsigned short hard_header_len;
  u8 addr_len;
  u8 carrier;
  u8 pad_[6];
  const u8* dev_addr;  // addr_len bytes, in dev_addr_storage
  u8 broadcast[MAX_ADDR_LEN];
  u8 dev_addr_storage[MAX_ADDR_LEN];
  struct net_device_stats stats;
  struct netdev_hw_addr_list mc;
  struct netdev_queue* _tx;
  unsigned int num_tx_queues;
  unsigned int num_rx_queues;
  void* lstats;  // per-processor counters the host provides on request
  void* host;    // the host's own bookkeeping
  const void* qdisc_tx_busylock;  // lock class of the transmit busy lock
  unsigned int min_mtu;           // 0: no limit
  unsigned int max_mtu;
};

// Bytes of net_device::host_flags, each 0 or 1.
#define NETDEV_NEEDS_FREE 0        // unregistering a device of a link kind frees it
#define NETDEV_LLTX 1              // the driver's transmit needs no queue lock
#define NETDEV_ADDR_RANDOM 2       // the hardware address was drawn at random
#define NETDEV_PCPU_LSTATS 3       // the host provides per-processor lstats at registration

// Bits of net_device::priv_flags and the flag byte after it.
#define IFF_NO_QUEUE 0x8000u          // no queueing discipline in front of transmit
#define IFF_LIVE_ADDR_CHANGE 0x80000u  // the address may change while the device is up
#define IFF_DONT_BRIDGE 0x01u          // in priv_flag_byte: not for bridging

#define NETDEV_ALIGN 32

static inline void* netdev_private_area(const struct net_device* dev) {
  return (char*)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}

static inline bool netif_running(const struct net_device* dev) {
  return (__atomic_load_n(&dev->state, __ATOMIC_RELAXED) >> NETDEV_STATE_RUNNING) & 1;
}

static inline struct netdev_queue* netdev_get_tx_queue(const struct net_device* dev, unsigned int index) {
  return &dev->_tx[index];
}

// Locked bit operations, so the host can find them in .smp_locks.
static inline void netif_tx_start_queue(struct netdev_queue* q) { clear_bit(QUEUE_STATE_STOPPED, &q->state); }

// A stopped queue records when it stopped, which the transmit watchdog measures from.
static inline void netif_tx_stop_queue(struct netdev_queue* q) {
  __atomic_store_n(&q->trans_start, (unsigned long)jiffies, __ATOMIC_RELAXED);
  set_bit(QUEUE_STATE_STOPPED, &q->state);
}

static inline bool netif_tx_queue_stopped(const struct netdev_queue* q) {
  return (__atomic_load_n(&q->state, __ATOMIC_RELAXED) >> QUEUE_STATE_STOPPED) & 1;
}

static inline void netif_start_queue(struct net_device* dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(struct net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct net_device* dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}

static inline int netdev_mc_count(const struct net_device* dev) { return dev->mc.count; }

#define netdev_for_each_mc_addr(ha, dev)                                                  \
  for (ha = (struct netdev_hw_addr*)(dev)->mc.list.next; &ha->list != &(dev)->mc.list; \
       ha = (struct netdev_hw_addr*)ha->list.next)

extern "C" {
struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device*), unsigned int txqs, unsigned int rxqs);
void free_netdev(struct net_device* dev);
int register_netdev(struct net_device* dev);
int register_netdevice(struct net_device* dev);
void unregister_netdev(struct net_device* dev);
void netif_tx_wake_queue(struct netdev_queue* q);
unsigned long dev_trans_start(struct net_device* dev);
int netif_rx(struct sk_buff* skb);
void netdev_err(const struct net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const struct net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const struct net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_info(const struct net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __dynamic_netdev_dbg(struct debug_site_record* site, const struct net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void netif_carrier_on(struct net_device* dev);
void netif_carrier_off(struct net_device* dev);
// Replaces len bytes of the hardware address from `offset` on.
void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len);
}
