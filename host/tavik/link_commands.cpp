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
#include "tavik/link_kind.h"

namespace tavik::host {
namespace {

// Reports a missing device under the command's name and returns null; callers then just return 1.
netdev_record* device_named(const std::string& name, const char* command) {
  netdev_record* d = find_netdev(name);
  if (!d) std::fprintf(stderr, "%s: no device %s\n", command, name.c_str());
  return d;
}

int link_add(const std::vector<std::string>& a) {
  link_request request;
  // a[0] is the kind. The rest may come in either order, and a repeated name or address replaces
  // the earlier one.
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].starts_with("address=")) {
      std::vector<uint8_t> bytes;
      if (!parse_hw_address(a[i].substr(8), bytes))
        return usage_error("link-add",
                           "bad address '" + a[i].substr(8) + "'; expected hexadecimal bytes like 02:00:00:00:00:01");
      request.address = bytes;
    } else {
      request.name = a[i];
    }
  }
  netdev_record* made = nullptr;
  if (int err = link_create(a[0], request, &made)) {
    std::fprintf(stderr, "link-add %s: %s\n", a[0].c_str(), error_text(err).c_str());
    return 1;
  }
  // The name comes from the device, not the request: without NAME, link_create is given the
  // pattern KIND%d, and the script needs the name that resulted.
  std::printf("%s\n", made->name);
  return 0;
}

int link_del(const std::vector<std::string>& a) {
  if (int err = link_delete(a[0])) {
    std::fprintf(stderr, "link-del %s: %s\n", a[0].c_str(), error_text(err).c_str());
    return 1;
  }
  return 0;
}

// Enough for any scenario, few enough that no call runs for long.
constexpr unsigned long max_frames = 1000000;

// COUNT frames of LEN bytes, shared out over the first N processors, which
// all transmit at once.
int xmit(const std::vector<std::string>& a) {
  unsigned long count = 0;
  size_t length = 60;
  unsigned cpus = 1;
  if (!parse_number(a[1], count, 0, max_frames))
    return usage_error("link-xmit", "COUNT '" + a[1] + "' is not a number from 0 to " + std::to_string(max_frames));
  for (size_t i = 2; i < a.size(); ++i) {
    // Anything without the cpus= prefix is taken as LEN, so a misspelt option fails as a bad
    // number.
    bool ok = a[i].starts_with("cpus=") ? parse_number(a[i].substr(5), cpus) : parse_number(a[i], length);
    if (!ok) return usage_error("link-xmit", "'" + a[i] + "' is neither a LEN nor cpus=N");
  }
  // The lower limit on length also keeps the six-byte fill of each frame within its buffer, and
  // cpus of at least 1 keeps the division below from dividing by zero.
  if (cpus < 1 || cpus > possible_cpus || length < 14 || length > 65535)
    return usage_error("link-xmit", "expected cpus from 1 to " + std::to_string(possible_cpus) +
                                        " and LEN from 14 to 65535");
  netdev_record* d = device_named(a[0], "link-xmit");
  if (!d) return 1;
  if (!d->netdev_ops->on_transmit) return std::fprintf(stderr, "link-xmit: %s has no transmit operation\n", a[0].c_str()), 1;
  // Atomic because the processors transmit at once and each may add to it.
  std::atomic<unsigned long long> failed{0};
  run_on_cpus(cpus, [&](unsigned cpu) {
    // The first count % cpus processors take one frame more, so the shares add up to count: 10
    // frames on 4 processors go out as 3, 3, 2 and 2.
    unsigned long mine = count / cpus + (cpu < count % cpus ? 1 : 0);
    std::vector<uint8_t> frame(length, 0);
    std::memset(frame.data(), 0xff, 6);
    // A frame that is not taken is counted and not retried; the remaining frames are still sent.
    for (unsigned long i = 0; i < mine; ++i)
      if (dev_xmit(d, frame) != TRANSMIT_TAKEN) ++failed;
  });
  if (failed) return std::fprintf(stderr, "link-xmit: %llu frames not taken\n", failed.load()), 1;
  return 0;
}

int carrier(const std::vector<std::string>& a) {
  if (a[1] != "on" && a[1] != "off") return usage_error("link-carrier", "expected on or off, not '" + a[1] + "'");
  netdev_record* d = device_named(a[0], "link-carrier");
  if (!d) return 1;
  if (int err = dev_change_carrier(d, a[1] == "on"))
    return std::fprintf(stderr, "link-carrier %s: %s\n", a[0].c_str(), error_text(err).c_str()), 1;
  return 0;
}

// Prints the counters that are not zero; KEY=VALUE arguments must match.
int stats(const std::vector<std::string>& a) {
  const auto& names = net_device_stat_names;
  std::vector<counter_expectation> expected;
  // Expectations are parsed before the device is looked up, so a malformed argument is reported
  // even when the device does not exist.
  if (int rc = parse_counter_expectations("link-stats", names, std::span(a).subspan(1), expected)) return rc;
  netdev_record* d = device_named(a[0], "link-stats");
  if (!d) return 1;
  netdev_counters64 s{};
  dev_get_stats64(d, &s);
  // Reads the structure as an array, so net_device_stat_names must list its 64-bit counters in
  // exactly their declaration order. Adding or moving a counter in one without the other would
  // print values under wrong names and check the wrong ones.
  const auto* values = reinterpret_cast<const uint64_t*>(&s);
  std::string line = a[0] + ":";
  for (size_t i = 0; i < std::size(names); ++i)
    if (values[i]) line += " " + std::string(names[i]) + "=" + std::to_string(values[i]);
  std::printf("%s carrier=%s\n", line.c_str(), carrier_ok(d) ? "on" : "off");
  // Checked after printing, so a mismatch still leaves the actual values in the output. The whole
  // array is passed, so a counter left out above as zero can still be expected to be 0.
  return check_counters("link-stats", names, values, expected);
}

void list_link_devices() {
  for (netdev_record* d : registered_netdevs()) {
    // Devices that no link kind created have no ops here, and the kind name below is read through
    // that pointer.
    if (!d->rtnl_link_ops) continue;
    std::string addr = hw_address_text(d->dev_addr, d->addr_len);
    // link_create clears the random flag when the request carries an address, so the mark does not
    // appear for an address chosen with address=.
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
