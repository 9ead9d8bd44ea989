// The host's side of network devices: what the host kernel does around a
// driver (open, close, queueing a frame, the transmit watchdog, receive-mode
// changes) and what tests inspect (frames handed up by netif_rx, socket
// buffer accounting, allocation faults).
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

struct netdev_record;
struct netdev_counters;

namespace tavik::host {

// The names of netdev_counters' counters, in their order in the record.
inline constexpr const char* net_device_stat_names[] = {
    "rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped",
    "tx_dropped", "multicast", "collisions", "rx_length_errors", "rx_over_errors", "rx_crc_errors",
    "rx_frame_errors", "rx_fifo_errors", "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors",
    "tx_fifo_errors", "tx_heartbeat_errors", "tx_window_errors"};

// A frame a driver handed up with netif_rx, copied from its buffer. It is
// kept until a reader takes it or its device is freed.
struct received_frame {
  netdev_record* dev;
  std::vector<uint8_t> bytes;  // from the Ethernet header on
  uint16_t protocol;           // as eth_type_trans left it (network order)
  uint8_t pkt_type;
};
std::deque<received_frame>& received_frames();

struct skb_accounting {
  unsigned allocated = 0;
  unsigned consumed = 0;  // freed as used
  unsigned dropped = 0;   // freed for any other reason
  unsigned clone_tx_timestamp = 0;
  unsigned tstamp_tx = 0;
  unsigned live() const { return allocated - consumed - dropped; }
};
skb_accounting& skb_stats();

// The next `count` socket-buffer (or device) allocations fail; for devices,
// after `after` more allocations succeed.
void fail_skb_allocs(unsigned count);
void fail_netdev_allocs(unsigned count, unsigned after = 0);

std::vector<netdev_record*> registered_netdevs();
// Devices allocated and not yet freed, registered or not.
unsigned allocated_netdevs();
netdev_record* find_netdev(std::string_view name);

// The host's own operations on a device.
int dev_open(netdev_record* dev);
int dev_close(netdev_record* dev);
// Queues one frame for transmission: the driver's transmit result. A busy
// driver leaves the buffer with the host, which drops it here.
int dev_xmit(netdev_record* dev, std::span<const uint8_t> frame, uint8_t tx_flags = 0);
// Runs the transmit watchdog once: true when it called the driver.
bool tx_watchdog_tick(netdev_record* dev);
netdev_counters* dev_get_stats(netdev_record* dev);
// Changes NETDEV_FLAG_PROMISC/NETDEV_FLAG_ALLMULTI or the multicast list, then asks the
// driver to reload its receive filter.
void dev_set_rx_flags(netdev_record* dev, unsigned flags);
void dev_mc_add(netdev_record* dev, std::span<const uint8_t, 6> address);
void dev_mc_clear(netdev_record* dev);

// Forgets received frames, accounting and faults (devices stay).
void reset_netdev_host();

}  // namespace tavik::host
