// Front-end commands for link devices: create and delete them through the
// link interface, transmit frames on simulated processors, switch the
// carrier and read the 64-bit statistics.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tavik/host_commands.h"
#include "tavik/link_host.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev_stats.h"
#include "tavik/percpu_host.h"
#include "tavik/rtnetlink.h"

namespace tavik::host {
namespace {

net_device* device_named(const std::string& name, const char* command) {
  net_device* d = find_netdev(name);
  if (!d) std::fprintf(stderr, "%s: no device %s\n", command, name.c_str());
  return d;
}

int link_add(const std::vector<std::string>& a) {
  if (a.empty()) return std::fprintf(stderr, "link-add: KIND [NAME] [address=XX:XX:...]\n"), 2;
  link_request request;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].starts_with("address=")) {
      std::vector<uint8_t> bytes;
      if (!parse_hw_address(a[i].substr(8), bytes)) return std::fprintf(stderr, "link-add: bad address %s\n", a[i].c_str()), 2;
      request.address = bytes;
    } else {
      request.name = a[i];
    }
  }
  net_device* made = nullptr;
  if (int err = link_create(a[0], request, &made)) {
    std::fprintf(stderr, "link-add %s: error %d\n", a[0].c_str(), err);
    return 1;
  }
  std::printf("%s\n", made->name);
  return 0;
}

int link_del(const std::vector<std::string>& a) {
  if (a.size() != 1) return std::fprintf(stderr, "link-del: NAME\n"), 2;
  if (int err = link_delete(a[0])) {
    std::fprintf(stderr, "link-del %s: error %d\n", a[0].c_str(), err);
    return 1;
  }
  return 0;
}

// COUNT frames of LEN bytes, shared out over the first N processors, which
// all transmit at once.
int xmit(const std::vector<std::string>& a) {
  unsigned long count = 0, length = 60, cpus = 1;
  if (a.size() < 2 || !parse_number(a[1], ~0ul, count)) return std::fprintf(stderr, "link-xmit: DEV COUNT [LEN] [cpus=N]\n"), 2;
  for (size_t i = 2; i < a.size(); ++i) {
    bool ok = a[i].starts_with("cpus=") ? parse_number(a[i].substr(5), ~0ul, cpus) : parse_number(a[i], ~0ul, length);
    if (!ok) return std::fprintf(stderr, "link-xmit: bad argument %s\n", a[i].c_str()), 2;
  }
  if (cpus < 1 || cpus > possible_cpus || length < 14 || length > 65535)
    return std::fprintf(stderr, "link-xmit: cpus 1-%u, LEN 14-65535\n", possible_cpus), 2;
  net_device* d = device_named(a[0], "link-xmit");
  if (!d || !d->netdev_ops->on_transmit) return 1;
  std::atomic<unsigned long long> failed{0};
  run_on_cpus(static_cast<unsigned>(cpus), [&](unsigned cpu) {
    unsigned long mine = count / cpus + (cpu < count % cpus ? 1 : 0);
    std::vector<uint8_t> frame(length, 0);
    std::memset(frame.data(), 0xff, 6);
    for (unsigned long i = 0; i < mine; ++i)
      if (dev_xmit(d, frame) != NETDEV_TX_OK) ++failed;
  });
  if (failed) return std::fprintf(stderr, "link-xmit: %llu frames not taken\n", failed.load()), 1;
  return 0;
}

int carrier(const std::vector<std::string>& a) {
  if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) return std::fprintf(stderr, "link-carrier: DEV on|off\n"), 2;
  net_device* d = device_named(a[0], "link-carrier");
  if (!d) return 1;
  if (int err = dev_change_carrier(d, a[1] == "on")) return std::fprintf(stderr, "link-carrier: error %d\n", err), 1;
  return 0;
}

// Prints the counters that are not zero; KEY=VALUE arguments must match.
int stats(const std::vector<std::string>& a) {
  if (a.empty()) return std::fprintf(stderr, "link-stats: DEV [COUNTER=VALUE...]\n"), 2;
  net_device* d = device_named(a[0], "link-stats");
  if (!d) return 1;
  netdev_stats64 s{};
  dev_get_stats64(d, &s);
  const auto& names = net_device_stat_names;
  const auto* values = reinterpret_cast<const uint64_t*>(&s);
  std::string line = a[0] + ":";
  for (size_t i = 0; i < std::size(names); ++i)
    if (values[i]) line += " " + std::string(names[i]) + "=" + std::to_string(values[i]);
  std::printf("%s carrier=%s\n", line.c_str(), carrier_ok(d) ? "on" : "off");
  return check_counters("link-stats", names, values, std::span(a).subspan(1));
}

void list_link_devices() {
  for (net_device* d : registered_netdevs()) {
    if (!d->rtnl_link_ops) continue;
    std::string addr = hw_address_text(d->dev_addr, d->addr_len);
    std::printf("%s kind=%s address=%s%s carrier=%s\n", d->name, d->rtnl_link_ops->kind_name, addr.c_str(),
                d->host_flags[NETDEV_ADDR_RANDOM] ? " (random)" : "", carrier_ok(d) ? "on" : "off");
  }
}

}  // namespace

TAVIK_HOST_COMMAND("link-add", "KIND [NAME] [address=XX:..]: create a device of a link kind (loads rtnl-link-KIND)", link_add);
TAVIK_HOST_COMMAND("link-del", "NAME: delete a device of a link kind", link_del);
TAVIK_HOST_COMMAND("link-xmit", "DEV COUNT [LEN] [cpus=N]: transmit COUNT frames, spread over N simulated processors", xmit);
TAVIK_HOST_COMMAND("link-carrier", "DEV on|off: ask the driver to change the carrier", carrier);
TAVIK_HOST_COMMAND("link-stats", "DEV [COUNTER=VALUE...]: 64-bit statistics; fail unless each COUNTER has VALUE", stats);
TAVIK_DEVICE_LISTER(list_link_devices);

}  // namespace tavik::host
