// Network devices as the host keeps them: the device record with its
// statistics, transmit queues and multicast list, the operation table a
// driver fills, and the services that allocate, register and report on
// devices. Drivers reach their own data through netdev_private_area().
#pragma once
#include "tavik/atomic_bits.h"
#include "tavik/busy_wait.h"
#include "tavik/types.h"

struct socket_buffer;
struct netdev_record;
struct debug_site_record;
struct netdev_counters64;

#define NETDEV_NAME_SIZE 16
#define NETDEV_ADDR_MAX 32

// Device flags word.
#define NETDEV_FLAG_UP 0x1u
#define NETDEV_FLAG_BROADCAST 0x2u
#define NETDEV_FLAG_NOARP 0x80u
#define NETDEV_FLAG_PROMISC 0x100u
#define NETDEV_FLAG_ALLMULTI 0x200u
#define NETDEV_FLAG_MULTICAST 0x1000u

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
#define TRANSMIT_TAKEN 0
#define TRANSMIT_BUSY 0x10

// Name-assignment kinds for alloc_netdev_mqs.
#define NAME_ASSIGN_UNKNOWN 0
#define NAME_ASSIGN_NUMBERED 1
#define NAME_ASSIGN_BY_USER 3  // chosen by the one who created the device

// The host's 21 device counters, in this order.
struct netdev_counters {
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
static_assert(sizeof(netdev_counters) == 21 * 8, "netdev_counters layout");

struct tx_queue_record {
  struct netdev_record* dev;
  unsigned long state;        // QUEUE_STATE_*
  unsigned long trans_start;  // tick of the last transmit start
};

struct list_link {
  struct list_link* next;
  struct list_link* prev;
};

// One entry of the multicast list; the list is circular through its head.
struct mc_address_entry {
  struct list_link list;
  u8 addr[NETDEV_ADDR_MAX];
};

struct mc_address_list {
  struct list_link list;
  int count;
};

// A driver's operations; the host calls each slot by its role.
struct netdev_callbacks {
  int (*on_dev_init)(struct netdev_record* dev);
  void (*on_dev_uninit)(struct netdev_record* dev);
  int (*on_open)(struct netdev_record* dev);
  int (*on_close)(struct netdev_record* dev);
  int (*on_transmit)(struct socket_buffer* skb, struct netdev_record* dev);
  void (*on_rx_mode)(struct netdev_record* dev);
  void (*on_rx_mode_snapshot)(struct netdev_record* dev, struct mc_address_list* uc,
                              struct mc_address_list* mc);
  int (*on_set_hw_address)(struct netdev_record* dev, void* sockaddr);
  int (*on_check_hw_address)(struct netdev_record* dev);
  void (*on_tx_watchdog)(struct netdev_record* dev, unsigned int txqueue);
  void (*on_read_stats64)(struct netdev_record* dev, struct netdev_counters64* stats);
  struct netdev_counters* (*on_read_stats)(struct netdev_record* dev);
  int (*on_carrier_change)(struct netdev_record* dev, bool up);
  void (*on_poll_without_irq)(struct netdev_record* dev);
};

struct ethtool_callbacks;
struct link_kind_ops;

struct netdev_record {
  char name[NETDEV_NAME_SIZE];
  const struct netdev_callbacks* netdev_ops;
  const struct ethtool_callbacks* ethtool_ops;
  const struct link_kind_ops* rtnl_link_ops;
  unsigned long state;  // NETDEV_STATE_*
  unsigned int flags;   // NETDEV_FLAG_*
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
  u8 broadcast[NETDEV_ADDR_MAX];
  u8 dev_addr_storage[NETDEV_ADDR_MAX];
  struct netdev_counters stats;
  struct mc_address_list mc;
  struct tx_queue_record* _tx;
  unsigned int num_tx_queues;
  unsigned int num_rx_queues;
  void* lstats;  // per-processor counters the host provides on request
  void* host;    // the host's own bookkeeping
  const void* qdisc_tx_busylock;  // lock class of the transmit busy lock
  unsigned int min_mtu;           // 0: no limit
  unsigned int max_mtu;
};

// Bytes of netdev_record::host_flags, each 0 or 1.
#define NETDEV_NEEDS_FREE 0        // unregistering a device of a link kind frees it
#define NETDEV_LLTX 1              // the driver's transmit needs no queue lock
#define NETDEV_ADDR_RANDOM 2       // the hardware address was drawn at random
#define NETDEV_PCPU_LSTATS 3       // the host provides per-processor lstats at registration

// Bits of netdev_record::priv_flags and the flag byte after it.
#define NETDEV_PRIV_NO_QUEUE 0x8000u          // no queueing discipline in front of transmit
#define NETDEV_PRIV_LIVE_ADDR_CHANGE 0x80000u  // the address may change while the device is up
#define NETDEV_PRIV_NOT_BRIDGED 0x01u          // in priv_flag_byte: not for bridging

#define NETDEV_ALIGN 32

static inline void* netdev_private_area(const struct netdev_record* dev) {
  return (char*)dev + ((sizeof(struct netdev_record) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}

static inline bool netdev_is_running(const struct netdev_record* dev) {
  return (__atomic_load_n(&dev->state, __ATOMIC_RELAXED) >> NETDEV_STATE_RUNNING) & 1;
}

static inline struct tx_queue_record* netdev_tx_queue(const struct netdev_record* dev, unsigned int index) {
  return &dev->_tx[index];
}

// Locked bit operations, so the host can find them in .smp_locks.
static inline void tx_queue_start(struct tx_queue_record* q) { atomic_bit_clear(QUEUE_STATE_STOPPED, &q->state); }

// A stopped queue records when it stopped, which the transmit watchdog measures from.
static inline void tx_queue_stop(struct tx_queue_record* q) {
  __atomic_store_n(&q->trans_start, (unsigned long)jiffies, __ATOMIC_RELAXED);
  atomic_bit_set(QUEUE_STATE_STOPPED, &q->state);
}

static inline bool tx_queue_is_stopped(const struct tx_queue_record* q) {
  return (__atomic_load_n(&q->state, __ATOMIC_RELAXED) >> QUEUE_STATE_STOPPED) & 1;
}

static inline void netdev_start_tx(struct netdev_record* dev) { tx_queue_start(netdev_tx_queue(dev, 0)); }
static inline void netdev_stop_tx(struct netdev_record* dev) { tx_queue_stop(netdev_tx_queue(dev, 0)); }
static inline bool netdev_tx_is_stopped(const struct netdev_record* dev) {
  return tx_queue_is_stopped(netdev_tx_queue(dev, 0));
}

static inline int netdev_multicast_count(const struct netdev_record* dev) { return dev->mc.count; }

#define for_each_multicast_address(ha, dev)                                                  \
  for (ha = (struct mc_address_entry*)(dev)->mc.list.next; &ha->list != &(dev)->mc.list; \
       ha = (struct mc_address_entry*)ha->list.next)

extern "C" {
struct netdev_record* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                    void (*setup)(struct netdev_record*), unsigned int txqs, unsigned int rxqs);
void free_netdev(struct netdev_record* dev);
int register_netdev(struct netdev_record* dev);
int register_netdevice(struct netdev_record* dev);
void unregister_netdev(struct netdev_record* dev);
void netif_tx_wake_queue(struct tx_queue_record* q);
unsigned long dev_trans_start(struct netdev_record* dev);
int netif_rx(struct socket_buffer* skb);
void netdev_err(const struct netdev_record* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const struct netdev_record* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const struct netdev_record* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_info(const struct netdev_record* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __dynamic_netdev_dbg(struct debug_site_record* site, const struct netdev_record* dev, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void netif_carrier_on(struct netdev_record* dev);
void netif_carrier_off(struct netdev_record* dev);
// Replaces len bytes of the hardware address from `offset` on.
void dev_addr_mod(struct netdev_record* dev, unsigned int offset, const void* addr, size_t len);
}
