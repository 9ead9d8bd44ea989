// What the host keeps for a device beyond the basic record: the
// per-processor transmit counters a driver asks for at registration, the
// carrier, the hardware-address update, 64-bit statistics and the software
// time-stamping answer.
#include <cstdio>
#include <cstring>

#include "tavik/ethtool.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev_stats.h"
#include "tavik/percpu_host.h"

namespace tavik::host {

int provide_netdev_extras(netdev_record* dev) {
  // A block left by an earlier registration is kept, so registering the same device again does not
  // leak it.
  if (dev->host_flags[NETDEV_PCPU_LSTATS] && !dev->lstats) {
    dev->lstats = alloc_percpu(sizeof(lstats_block), alignof(lstats_block));
    if (!dev->lstats) return -12;
  }
  // A new device has its carrier until its driver says otherwise.
  dev->carrier = 1;
  return 0;
}

void release_netdev_extras(netdev_record* dev) {
  // Without the flag the host did not allocate lstats, so it is not freed here. With it, the
  // pointer may still be null when the device was never registered, which free_percpu accepts.
  if (dev->host_flags[NETDEV_PCPU_LSTATS]) free_percpu(dev->lstats);
  dev->lstats = nullptr;
}

void dev_get_stats64(netdev_record* dev, netdev_counters64* stats) {
  std::memset(stats, 0, sizeof *stats);
  if (dev->netdev_ops->on_read_stats64) {
    dev->netdev_ops->on_read_stats64(dev, stats);
    return;
  }
  // Only the counters of the base part are copied; whatever the 64-bit record adds stays zero from
  // the memset above.
  static_cast<netdev_counters&>(*stats) = *dev_get_stats(dev);
}

int dev_change_carrier(netdev_record* dev, bool up) {
  if (!dev->netdev_ops->on_carrier_change) return -95;
  return dev->netdev_ops->on_carrier_change(dev, up);
}

bool carrier_ok(const netdev_record* dev) { return __atomic_load_n(&dev->carrier, __ATOMIC_RELAXED) != 0; }

}  // namespace tavik::host

using namespace tavik::host;

extern "C" void netif_carrier_on(netdev_record* dev) { __atomic_store_n(&dev->carrier, u8(1), __ATOMIC_RELAXED); }
extern "C" void netif_carrier_off(netdev_record* dev) { __atomic_store_n(&dev->carrier, u8(0), __ATOMIC_RELAXED); }

// Writing past the address storage would corrupt the device record.
extern "C" void dev_addr_mod(netdev_record* dev, unsigned int offset, const void* addr, size_t len) {
  // Testing offset first keeps NETDEV_ADDR_MAX - offset from wrapping below zero, and comparing
  // len with the rest avoids the sum offset + len, which a huge len could overflow.
  if (offset > NETDEV_ADDR_MAX || len > NETDEV_ADDR_MAX - offset) {
    char text[96];
    std::snprintf(text, sizeof text, "dev_addr_mod: %zu bytes at offset %u do not fit the address", len, offset);
    log_append(3, std::string(dev->name, strnlen(dev->name, NETDEV_NAME_SIZE)) + ": " + text);
    return;
  }
  std::memcpy(dev->dev_addr_storage + offset, addr, len);
}

extern "C" void dev_lstats_read(netdev_record* dev, u64* packets, u64* bytes) {
  u64 p = 0, b = 0;
  auto* blocks = static_cast<lstats_block*>(dev->lstats);
  // A device without per-processor counters has no blocks and reports zero for both. Packets and
  // bytes are loaded separately, so under traffic the two sums may belong to slightly different
  // moments.
  if (blocks)
    for (unsigned cpu = 0; cpu < possible_cpus; ++cpu) {
      const lstats_block* l = per_cpu_ptr(blocks, cpu);
      p += __atomic_load_n(&l->packets, __ATOMIC_RELAXED);
      b += __atomic_load_n(&l->bytes, __ATOMIC_RELAXED);
    }
  *packets = p;
  *bytes = b;
}

extern "C" int ethtool_op_get_ts_info(netdev_record* dev, kernel_ethtool_ts_info* info) {
  (void)dev;
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // An index of -1 says that there is no hardware clock.
  info->phc_index = -1;
  return 0;
}

TAVIK_EXPORT(netif_carrier_on);
TAVIK_EXPORT(netif_carrier_off);
TAVIK_EXPORT(dev_addr_mod);
TAVIK_EXPORT(dev_lstats_read);
TAVIK_EXPORT(ethtool_op_get_ts_info);
