// 64-bit device statistics and the per-processor transmit counters that a
// driver without a lock of its own keeps.
#pragma once
#include "tavik/netdev.h"
#include "tavik/percpu.h"
#include "tavik/types.h"

// The 64-bit statistics record: the 21 counters of netdev_counters, in
// their order.
struct netdev_counters64 : netdev_counters {};
static_assert(sizeof(netdev_counters64) == 21 * 8, "netdev_counters64 layout");

// One processor's transmit counters (netdev_record::lstats).
struct lstats_block {
  u64 packets;
  u64 bytes;
};

// Only the running processor writes its block, so plain additions suffice.
static inline void lstats_count_tx(struct netdev_record* dev, unsigned int len) {
  struct lstats_block* l = this_cpu_copy((struct lstats_block*)dev->lstats);
  l->bytes += len;
  l->packets += 1;
}

extern "C" {
// Sums every processor's block into *packets and *bytes.
void dev_lstats_read(struct netdev_record* dev, u64* packets, u64* bytes);
}
