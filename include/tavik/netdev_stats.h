// 64-bit device statistics and the per-processor transmit counters that a
// driver without a lock of its own keeps.
#pragma once
#include "tavik/netdevice.h"
#include "tavik/percpu.h"
#include "tavik/types.h"

// The 64-bit statistics record: the 21 counters of net_device_stats, in
// their order.
struct netdev_stats64 : net_device_stats {};
static_assert(sizeof(netdev_stats64) == 21 * 8, "netdev_stats64 layout");

// One processor's transmit counters (net_device::lstats).
struct lstats_block {
  u64 packets;
  u64 bytes;
};

// Only the running processor writes its block, so plain additions suffice.
static inline void dev_lstats_add(struct net_device* dev, unsigned int len) {
  struct lstats_block* l = this_cpu_ptr((struct lstats_block*)dev->lstats);
  l->bytes += len;
  l->packets += 1;
}

extern "C" {
// Sums every processor's block into *packets and *bytes.
void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes);
}
