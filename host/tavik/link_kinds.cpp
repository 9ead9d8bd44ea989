// Link kinds and the routing-link lock. A kind's module registers it; the
// link interface creates devices of the kind (loading the module by its
// alias "rtnl-link-KIND" on first use) after the kind has checked the
// request's attributes; unregistering a kind deletes all of its devices.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "tavik/ether.h"
#include "tavik/host_export.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/module_host.h"
#include "tavik/netdev_host.h"
#include "tavik/link_kind.h"

namespace tavik::host {
namespace {

std::mutex rtnl_mutex;
std::atomic<std::thread::id> rtnl_owner{};
std::vector<link_kind_ops*> kinds;  // under the routing-link lock

link_kind_ops* kind_named(std::string_view name) {
  for (auto* k : kinds)
    if (name == k->kind_name) return k;
  return nullptr;
}

// Under the routing-link lock.
void delete_device(netdev_record* dev) {
  if (dev->rtnl_link_ops->on_dellink)
    dev->rtnl_link_ops->on_dellink(dev);
  else
    unregister_netdev(dev);
  if (dev->host_flags[NETDEV_NEEDS_FREE]) free_netdev(dev);
}

struct rtnl_guard {
  rtnl_guard() { rtnl_lock(); }
  ~rtnl_guard() { rtnl_unlock(); }
};

// The rules for a name a caller chooses: it must fit, and it must be
// usable as a file name.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() >= NETDEV_NAME_SIZE || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c <= ' ' || c == 0x7f; });
}

// One attribute in its wire form, kept aligned for the kind's reader.
struct attribute {
  std::vector<uint32_t> words;
  attribute(uint16_t type, const void* payload, size_t size) : words((LINK_ATTR_HEADER_SIZE + size + 3) / 4) {
    auto* a = reinterpret_cast<link_attr*>(words.data());
    a->attr_length = static_cast<uint16_t>(LINK_ATTR_HEADER_SIZE + size);
    a->attr_type = type;
    if (size) std::memcpy(link_attr_payload(a), payload, size);
  }
  link_attr* get() { return reinterpret_cast<link_attr*>(words.data()); }
};

}  // namespace

const link_kind_ops* find_link_kind(std::string_view kind) {
  rtnl_guard guard;
  return kind_named(kind);
}

size_t registered_link_kinds() {
  rtnl_guard guard;
  return kinds.size();
}

std::vector<netdev_record*> devices_of_kind(std::string_view kind) {
  std::vector<netdev_record*> out;
  for (netdev_record* d : registered_netdevs())
    if (d->rtnl_link_ops && kind == d->rtnl_link_ops->kind_name) out.push_back(d);
  return out;
}

bool rtnl_is_locked_by_me() { return rtnl_owner.load() == std::this_thread::get_id(); }

int link_create(std::string_view kind, const link_request& request, netdev_record** created) {
  if (rtnl_is_locked_by_me()) lock_bug("link creation with the routing-link lock held:", &rtnl_mutex);
  std::string kind_text(kind);
  // The kind's module takes the routing-link lock in its init, so it is
  // loaded before the lock is taken here.
  if (!find_link_kind(kind)) module_host::get().request_module("rtnl-link-" + kind_text);

  const bool named = !request.name.empty();
  std::string name = named ? request.name : kind_text + "%d";
  if (!valid_name(name)) return -22;
  if (request.address && request.address->size() > NETDEV_ADDR_MAX) return -22;

  rtnl_guard guard;
  link_kind_ops* ops = kind_named(kind);
  if (!ops) {
    log_append(3, "link: Unknown device type " + kind_text);
    return -95;
  }
  std::vector<attribute> storage;
  storage.reserve(2);
  link_attr* tb[LINK_ATTR_MAX + 1] = {};
  if (request.address) tb[LINK_ATTR_ADDRESS] = storage.emplace_back(LINK_ATTR_ADDRESS, request.address->data(), request.address->size()).get();
  if (named) tb[LINK_ATTR_IFNAME] = storage.emplace_back(LINK_ATTR_IFNAME, request.name.c_str(), request.name.size() + 1).get();
  if (ops->on_validate) {
    link_error_report ack{};
    if (int err = ops->on_validate(tb, nullptr, &ack)) return err;
  }

  netdev_record* dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), name.c_str(), named ? NAME_ASSIGN_BY_USER : NAME_ASSIGN_NUMBERED,
                                     ops->on_setup, 1, 1);
  if (!dev) return -12;
  if (request.address) {
    if (request.address->size() != dev->addr_len) {
      free_netdev(dev);
      return -22;
    }
    dev_addr_mod(dev, 0, request.address->data(), request.address->size());
    dev->host_flags[NETDEV_ADDR_RANDOM] = 0;
  }
  dev->rtnl_link_ops = ops;
  if (int err = register_netdevice(dev)) {
    free_netdev(dev);
    return err;
  }
  if (created) *created = dev;
  return 0;
}

int link_delete(std::string_view name) {
  rtnl_guard guard;
  netdev_record* dev = find_netdev(name);
  if (!dev) return -19;
  if (!dev->rtnl_link_ops) return -95;
  delete_device(dev);
  return 0;
}

}  // namespace tavik::host

using namespace tavik::host;

// A sleeping lock: taking it again on the same thread would never return.
extern "C" void rtnl_lock(void) {
  if (rtnl_is_locked_by_me()) lock_bug("routing-link lock taken twice:", &rtnl_mutex);
  if (!irqs_enabled()) lock_bug("routing-link lock taken with interrupts off:", &rtnl_mutex);
  rtnl_mutex.lock();
  rtnl_owner.store(std::this_thread::get_id());
}

extern "C" void rtnl_unlock(void) {
  if (!rtnl_is_locked_by_me()) lock_bug("routing-link lock released by a thread that does not hold it:", &rtnl_mutex);
  rtnl_owner.store(std::thread::id{});
  rtnl_mutex.unlock();
}

extern "C" int rtnl_link_register(link_kind_ops* ops) {
  rtnl_guard guard;
  if (!ops->kind_name || kind_named(ops->kind_name)) return -17;
  kinds.push_back(ops);
  return 0;
}

extern "C" void rtnl_link_unregister(link_kind_ops* ops) {
  rtnl_guard guard;
  for (netdev_record* dev : registered_netdevs())
    if (dev->rtnl_link_ops == ops) delete_device(dev);
  std::erase(kinds, ops);
}

TAVIK_EXPORT(rtnl_lock);
TAVIK_EXPORT(rtnl_unlock);
TAVIK_EXPORT(rtnl_link_register);
TAVIK_EXPORT(rtnl_link_unregister);
