// Network devices: allocation with a private area, registration with names
// from a pattern, the queue and watchdog services drivers import, and the
// printers that put the device's name in front of a message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/dyndbg.h"
#include "tavik/ether.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"

namespace tavik::host {

static_assert(std::size(net_device_stat_names) * sizeof(u64) == sizeof(netdev_counters),
              "a name for every counter");

namespace {

std::vector<netdev_record*> devices;
unsigned live_devices = 0;  // allocated and not yet freed
unsigned netdev_failures = 0;
unsigned netdev_failures_after = 0;  // successful allocations before the failures

// The driver's private area starts here: the record's size rounded up to a multiple of
// NETDEV_ALIGN, which must be a power of two for the mask to work. With an alignment of 32, a
// 100-byte record would put it at 128.
size_t private_offset() { return (sizeof(netdev_record) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1); }

bool name_in_use(const char* name) {
  for (netdev_record* d : devices)
    if (std::strncmp(d->name, name, NETDEV_NAME_SIZE) == 0) return true;
  return false;
}

std::string_view name_of(const netdev_record* d) { return {d->name, strnlen(d->name, NETDEV_NAME_SIZE)}; }

// Numbers a pattern may give out: eth0 to eth32767.
constexpr unsigned name_units = 32768;

// "eth%d" becomes the lowest free eth0, eth1, ...; a plain name is kept. The
// pattern comes from a module or a user and is never used as a format: it
// may hold one "%d" and no other '%'. One pass over the devices marks the
// numbers in use, so registering n devices takes time linear in n each.
int assign_name(netdev_record* dev) {
  std::string_view pattern = name_of(dev);
  size_t pct = pattern.find('%');
  if (pct == std::string_view::npos) return name_in_use(dev->name) ? -17 : 0;
  if (pattern.substr(pct, 2) != "%d" || pattern.find('%', pct + 2) != std::string_view::npos) return -22;
  std::string_view prefix = pattern.substr(0, pct), suffix = pattern.substr(pct + 2);
  std::vector<bool> used(name_units);
  for (netdev_record* d : devices) {
    std::string_view other = name_of(d);
    // For the pattern eth%d, a device eth12 leaves the digits 12 and marks 12 as used, while eth
    // and eth007 mark nothing. The size test comes first: it ensures at least one digit and keeps
    // prefix and suffix from overlapping in a short name.
    if (other.size() <= prefix.size() + suffix.size() || !other.starts_with(prefix) || !other.ends_with(suffix))
      continue;
    std::string_view digits = other.substr(prefix.size(), other.size() - prefix.size() - suffix.size());
    // Only what the pattern itself would write: decimal, no leading zero.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0'))
      continue;
    // At most five decimal digits reach this point, so the conversion can neither fail nor
    // overflow. Values from 32768 to 99999 are dropped by the next test, which also keeps the
    // index inside used.
    unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (n < name_units) used[n] = true;
  }
  for (unsigned n = 0; n < name_units; ++n) {
    if (used[n]) continue;
    // Prefix and suffix are views into dev->name, so the whole name is built in its own string
    // before the field is overwritten.
    std::string name = std::string(prefix) + std::to_string(n) + std::string(suffix);
    if (name.size() >= NETDEV_NAME_SIZE) break;  // every later number is as long or longer
    std::memset(dev->name, 0, NETDEV_NAME_SIZE);
    std::memcpy(dev->name, name.data(), name.size());
    return 0;
  }
  return -23;
}

void print(int level, const netdev_record* dev, const char* fmt, va_list ap) {
  std::string prefix = dev ? std::string(name_of(dev)) + ": " : "(no device): ";
  log_append(level, prefix + vformat(fmt, ap));
}

}  // namespace

// Arms the fault that alloc_netdev_mqs checks. With count 2 and after 1, the first allocation goes
// through, the next two return null and the fourth goes through again.
void fail_netdev_allocs(unsigned count, unsigned after) {
  netdev_failures = count;
  netdev_failures_after = after;
}
std::vector<netdev_record*> registered_netdevs() { return devices; }
unsigned allocated_netdevs() { return live_devices; }

netdev_record* find_netdev(std::string_view name) {
  for (netdev_record* d : devices)
    if (name == name_of(d)) return d;
  return nullptr;
}

// Returns 0 at once for a running device, so opening twice does not call the driver again. A
// refused hardware address stops the open before any state has changed.
int dev_open(netdev_record* dev) {
  if (netdev_is_running(dev)) return 0;
  if (dev->netdev_ops->on_check_hw_address) {
    int err = dev->netdev_ops->on_check_hw_address(dev);
    if (err) return err;
  }
  // The device counts as running while its open operation runs, so the
  // driver's filter load sees it up.
  __atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_RUNNING, __ATOMIC_SEQ_CST);
  int err = dev->netdev_ops->on_open ? dev->netdev_ops->on_open(dev) : 0;
  if (err) {
    // A failed open takes the running bit back, so the device is left down and a later dev_open
    // tries again.
    __atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_RUNNING), __ATOMIC_SEQ_CST);
    return err;
  }
  dev->flags |= NETDEV_FLAG_UP;
  // Flags and multicast addresses changed while the device was down were only stored; this call
  // brings them to the driver.
  if (dev->netdev_ops->on_rx_mode) dev->netdev_ops->on_rx_mode(dev);
  return 0;
}

int dev_close(netdev_record* dev) {
  if (!netdev_is_running(dev)) return 0;
  // The running bit goes before the driver's close runs, so code that tests it during the close
  // already sees the device down.
  __atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_RUNNING), __ATOMIC_SEQ_CST);
  if (dev->netdev_ops->on_close) dev->netdev_ops->on_close(dev);
  dev->flags &= ~NETDEV_FLAG_UP;
  return 0;
}

int dev_xmit(netdev_record* dev, std::span<const uint8_t> frame, uint8_t tx_flags) {
  socket_buffer* skb = __netdev_alloc_skb(dev, static_cast<unsigned>(frame.size()), ALLOC_ATOMIC);
  if (!skb) return -12;
  std::memcpy(skb_put(skb, static_cast<unsigned>(frame.size())), frame.data(), frame.size());
  buffer_shared_info_of(skb)->tx_flags = tx_flags;
  int rc = dev->netdev_ops->on_transmit(skb, dev);
  // Only a busy result leaves the buffer here. With any other the driver owns it, so it must not
  // be touched after the call.
  if (rc == TRANSMIT_BUSY) dev_kfree_skb_any_reason(skb, FREE_REASON_DROPPED);
  return rc;
}

bool tx_watchdog_tick(netdev_record* dev) {
  if (!netdev_is_running(dev) || !netdev_tx_is_stopped(dev) || !dev->netdev_ops->on_tx_watchdog) return false;
  unsigned long started = dev_trans_start(dev);
  // The signed difference survives a wrap of jiffies: with a start 5 ticks before zero and a count
  // of 10 now, it is 15. A wait exactly equal to watchdog_timeo does not fire yet.
  if (static_cast<long>(static_cast<unsigned long>(jiffies) - started) <= dev->watchdog_timeo) return false;
  dev->netdev_ops->on_tx_watchdog(dev, 0);
  return true;
}

netdev_counters* dev_get_stats(netdev_record* dev) {
  return dev->netdev_ops->on_read_stats ? dev->netdev_ops->on_read_stats(dev) : &dev->stats;
}

void dev_set_rx_flags(netdev_record* dev, unsigned flags) {
  dev->flags = (dev->flags & ~(NETDEV_FLAG_PROMISC | NETDEV_FLAG_ALLMULTI)) | (flags & (NETDEV_FLAG_PROMISC | NETDEV_FLAG_ALLMULTI));
  if (netdev_is_running(dev) && dev->netdev_ops->on_rx_mode) dev->netdev_ops->on_rx_mode(dev);
}

void dev_mc_add(netdev_record* dev, std::span<const uint8_t, 6> address) {
  auto* ha = new mc_address_entry{};
  std::memcpy(ha->addr, address.data(), 6);
  // Links the entry in at the tail of the circular list, whose head is in dev->mc. An empty list
  // needs no special case, as its head points to itself.
  ha->list.prev = dev->mc.list.prev;
  ha->list.next = &dev->mc.list;
  dev->mc.list.prev->next = &ha->list;
  dev->mc.list.prev = &ha->list;
  dev->mc.count++;
  if (netdev_is_running(dev) && dev->netdev_ops->on_rx_mode) dev->netdev_ops->on_rx_mode(dev);
}

void dev_mc_clear(netdev_record* dev) {
  list_link* e = dev->mc.list.next;
  while (e != &dev->mc.list) {
    // The next link is read before the entry is deleted. The cast from link to entry needs list to
    // sit at the start of mc_address_entry.
    list_link* next = e->next;
    delete reinterpret_cast<mc_address_entry*>(e);
    e = next;
  }
  // The head must point to itself again before the driver's on_rx_mode runs, or a walk of the list
  // would meet freed entries.
  dev->mc.list.next = dev->mc.list.prev = &dev->mc.list;
  dev->mc.count = 0;
  if (netdev_is_running(dev) && dev->netdev_ops->on_rx_mode) dev->netdev_ops->on_rx_mode(dev);
}

}  // namespace tavik::host

using namespace tavik::host;

// Builds record and private area as one zeroed block, with the transmit queues in a separate
// array. setup runs last, on a filled-in record that is already counted as live. A pattern in the
// name stays unresolved until register_netdevice.
extern "C" netdev_record* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                        void (*setup)(netdev_record*), unsigned int txqs, unsigned int rxqs) {
  (void)name_assign_type;
  if (txqs < 1 || rxqs < 1 || sizeof_priv < 0 || !name || std::strlen(name) >= NETDEV_NAME_SIZE) {
    log_append(3, "alloc_netdev: Unable to allocate device with zero queues or a bad name.");
    return nullptr;
  }
  if (netdev_failures) {
    if (netdev_failures_after) {
      --netdev_failures_after;
    } else {
      --netdev_failures;
      return nullptr;
    }
  }
  size_t size = private_offset() + static_cast<size_t>(sizeof_priv);
  void* block = std::aligned_alloc(NETDEV_ALIGN, (size + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1));
  auto* queues = new (std::nothrow) tx_queue_record[txqs]{};
  if (!block || !queues) {
    std::free(block);
    delete[] queues;
    return nullptr;
  }
  std::memset(block, 0, size);
  auto* dev = static_cast<netdev_record*>(block);
  std::strncpy(dev->name, name, NETDEV_NAME_SIZE - 1);
  dev->_tx = queues;
  dev->num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  for (unsigned i = 0; i < txqs; ++i) queues[i].dev = dev;
  // An empty list is a head that points to itself; the zeroed links would break dev_mc_add, which
  // writes through prev.
  dev->mc.list.next = dev->mc.list.prev = &dev->mc.list;
  dev->dev_addr = dev->dev_addr_storage;
  live_devices++;
  setup(dev);
  return dev;
}

extern "C" void free_netdev(netdev_record* dev) {
  if (!dev) return;
  // The frames it handed up and nobody took go with it: a device allocated
  // later may get this record's address and must not be handed them.
  std::erase_if(received_frames(), [dev](const received_frame& f) { return f.dev == dev; });
  release_netdev_extras(dev);
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i] == dev) devices.erase(devices.begin() + static_cast<long>(i));
  list_link* e = dev->mc.list.next;
  while (e && e != &dev->mc.list) {
    list_link* next = e->next;
    delete reinterpret_cast<mc_address_entry*>(e);
    e = next;
  }
  delete[] dev->_tx;
  std::free(dev);
  live_devices--;
}

// Works in a fixed order: name, driver init, host extras, then the present bit and the list. The
// first three may refuse, and then the device is not listed. A number already picked for a pattern
// stays in the record after a later failure.
extern "C" int register_netdevice(netdev_record* dev) {
  if (!dev->netdev_ops) return -22;
  int err = assign_name(dev);
  if (err) return err;
  if (dev->netdev_ops->on_dev_init) {
    err = dev->netdev_ops->on_dev_init(dev);
    if (err) return err;
  }
  err = provide_netdev_extras(dev);
  if (err) {
    // Init has succeeded by now, so uninit undoes it; when init itself fails, uninit is not
    // called.
    if (dev->netdev_ops->on_dev_uninit) dev->netdev_ops->on_dev_uninit(dev);
    return err;
  }
  __atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_PRESENT, __ATOMIC_SEQ_CST);
  devices.push_back(dev);
  return 0;
}

extern "C" int register_netdev(netdev_record* dev) { return register_netdevice(dev); }

// Closes the device before on_dev_uninit, so the driver's close still finds what its init set up.
// The record itself stays allocated until free_netdev.
extern "C" void unregister_netdev(netdev_record* dev) {
  dev_close(dev);
  if (dev->netdev_ops->on_dev_uninit) dev->netdev_ops->on_dev_uninit(dev);
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i] == dev) devices.erase(devices.begin() + static_cast<long>(i));
  __atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_PRESENT), __ATOMIC_SEQ_CST);
}

extern "C" void netif_tx_wake_queue(tx_queue_record* q) { tx_queue_start(q); }

// The latest start over all transmit queues.
extern "C" unsigned long dev_trans_start(netdev_record* dev) {
  // Queue 0 exists because alloc_netdev_mqs refuses txqs below 1. The signed difference below
  // picks the later of two starts even across a wrap.
  unsigned long latest = dev->_tx[0].trans_start;
  for (unsigned i = 1; i < dev->num_tx_queues; ++i)
    if (static_cast<long>(dev->_tx[i].trans_start - latest) > 0) latest = dev->_tx[i].trans_start;
  return latest;
}

#define NETDEV_PRINTER(fn, level)                         \
  extern "C" void fn(const netdev_record* dev, const char* fmt, ...) { \
    va_list ap;                                           \
    va_start(ap, fmt);                                    \
    print(level, dev, fmt, ap);                           \
    va_end(ap);                                           \
  }
NETDEV_PRINTER(netdev_err, 3)
NETDEV_PRINTER(netdev_warn, 4)
NETDEV_PRINTER(netdev_notice, 5)
NETDEV_PRINTER(netdev_info, 6)

extern "C" void __dynamic_netdev_dbg(debug_site_record* site, const netdev_record* dev, const char* fmt, ...) {
  // The flags sit from bit 24 up in line_class_flags; with the print bit clear the call returns
  // before any formatting.
  if (!((site->line_class_flags >> 24) & DEBUG_SITE_PRINT)) return;
  va_list ap;
  va_start(ap, fmt);
  print(7, dev, fmt, ap);
  va_end(ap);
}

TAVIK_EXPORT(alloc_netdev_mqs);
TAVIK_EXPORT(free_netdev);
TAVIK_EXPORT(register_netdevice);
TAVIK_EXPORT(register_netdev);
TAVIK_EXPORT(unregister_netdev);
TAVIK_EXPORT(netif_tx_wake_queue);
TAVIK_EXPORT(dev_trans_start);
TAVIK_EXPORT(netdev_err);
TAVIK_EXPORT(netdev_warn);
TAVIK_EXPORT(netdev_notice);
TAVIK_EXPORT(netdev_info);
TAVIK_EXPORT(__dynamic_netdev_dbg);
