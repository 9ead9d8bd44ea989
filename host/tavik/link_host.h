// The host's link interface and what it keeps around a device beyond the
// basic record: link kinds, the routing-link lock, creating and deleting
// devices of a kind (loading the kind's module on demand), per-processor
// counters provided at registration, carrier, 64-bit statistics and the
// random bytes devices draw their addresses from.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct netdev_record;
struct link_kind_ops;
struct netdev_counters64;

namespace tavik::host {

// Called by register_netdevice once the driver's init accepted the device:
// the per-processor counters when the driver asked for them; 0 or -12.
int provide_netdev_extras(netdev_record* dev);
// Called by free_netdev.
void release_netdev_extras(netdev_record* dev);

// A request to create a link: every attribute is optional.
struct link_request {
  std::string name;                            // a name or a "%d" pattern; empty: KIND%d
  std::optional<std::vector<uint8_t>> address;  // the link-address attribute's payload
};

// Creates a device of `kind`, loading the module "rtnl-link-KIND" when no
// such kind is registered: 0 (and the device in *created) or a negative
// error (-95 unknown kind, the kind's validation error, -22 bad attribute,
// -12, or the registration's error). Must not be called with the routing
// lock held.
int link_create(std::string_view kind, const link_request& request, netdev_record** created = nullptr);
// Deletes a device that a link kind owns: 0, -19 no such device, -95 not
// a device of a link kind.
int link_delete(std::string_view name);
const link_kind_ops* find_link_kind(std::string_view kind);
// How many kinds are registered (a count: a kind's name lives in its module).
size_t registered_link_kinds();
std::vector<netdev_record*> devices_of_kind(std::string_view kind);
// True while the calling thread holds the routing-link lock.
bool rtnl_is_locked_by_me();

// 64-bit statistics: the driver's own reader, else the basic counters.
void dev_get_stats64(netdev_record* dev, netdev_counters64* stats);
// Asks the driver to change the carrier: its result, -95 when it cannot.
int dev_change_carrier(netdev_record* dev, bool up);
bool carrier_ok(const netdev_record* dev);

// Makes get_random_bytes repeatable from here on.
void seed_random_bytes(uint64_t seed);

}  // namespace tavik::host
