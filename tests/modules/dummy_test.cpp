// dummy.ko in the module host: devices made at load and through the link
// interface, address rules, per-processor counting under concurrent
// transmit, and clean failure when a device cannot be made.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "module_test_support.h"
#include "tavik/elf_image.h"
#include "tavik/ethtool.h"
#include "tavik/kernel_log.h"
#include "tavik/link_host.h"
#include "tavik/module.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev_stats.h"
#include "tavik/param_files.h"
#include "tavik/percpu_host.h"
#include "tavik/link_kind.h"
#include "tavik/socket_buffer.h"

namespace tavik::test {
namespace {

using bytes = std::vector<uint8_t>;

// Runs the dummy network driver's module file in a host and judges it by the state it leaves
// there: device records, per-processor counter blocks, buffer statistics and the log. A test
// brings the module in through load(), by calling the host's loader directly, or by letting
// link_create load it on demand, then acts on its devices through host calls. SetUp notes how much
// per-processor memory and how many devices exist before the module comes in, and
// expect_nothing_left compares against those two figures after an unload or a failed load. A test
// may therefore end with the module still loaded, since TearDown unloads it.
class dummy : public testing::Test {
 protected:
  void SetUp() override {
    h = &fresh_host();
    host::reset_netdev_host();
    // Taken after the reset and before any load, so the later comparison is with this host's own
    // starting point and not with an assumed zero.
    percpu_baseline = host::percpu_bytes_in_use();
    netdev_baseline = host::allocated_netdevs();
  }
  void TearDown() override {
    // Injected failures are switched off here even when a test stopped early at an ASSERT, so that
    // none stays armed for the test that follows.
    host::fail_percpu_allocs(0);
    host::fail_netdev_allocs(0);
    h->unload_all();
  }

  void load(std::vector<std::string> args = {}) {
    auto r = h->load_file(module_path("dummy"), args);
    ASSERT_TRUE(r) << r.message << host::kernel_log_text();
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto* d : host::devices_of_kind("dummy")) out.emplace_back(d->name);
    return out;
  }
  static bytes address(const netdev_record* d) { return {d->dev_addr, d->dev_addr + d->addr_len}; }
  // A missing device is recorded as a failure but null is still returned, so callers ASSERT on the
  // result before they dereference it.
  static netdev_record* device(const char* name) {
    netdev_record* d = host::find_netdev(name);
    EXPECT_NE(d, nullptr) << name;
    return d;
  }
  // Nothing of the module is left: no kind, no device, no counter block.
  void expect_nothing_left() {
    EXPECT_EQ(host::find_link_kind("dummy"), nullptr);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(host::percpu_bytes_in_use(), percpu_baseline);
    EXPECT_EQ(host::allocated_netdevs(), netdev_baseline) << "every device made was freed";
  }

  host::module_host* h = nullptr;
  size_t percpu_baseline = 0;
  unsigned netdev_baseline = 0;
};

// One load: the module arguments, and the exact device names, in order, that must exist
// afterwards.
struct count_case {
  std::vector<std::string> args;
  std::vector<std::string> devices;
};

TEST_F(dummy, load_makes_numdummies_devices_and_unload_removes_them) {
  const count_case cases[] = {
      {{}, {"dummy0"}},
      {{"numdummies=0"}, {}},
      {{"numdummies=-1"}, {}},
      {{"numdummies=3"}, {"dummy0", "dummy1", "dummy2"}},
  };
  // The cases share one host, so each must unload before the next one loads; that also runs the
  // leak check once per parameter value. A count of -1 must behave like 0: the load succeeds and
  // makes no device.
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
    load(c.args);
    EXPECT_NE(host::find_link_kind("dummy"), nullptr) << "the kind stays registered without devices";
    EXPECT_EQ(names(), c.devices);
    // A set of pointers, so three devices sharing one lock class leave one entry, while a class
    // per device would leave three.
    std::set<const void*> busylock_classes;
    for (auto* d : host::devices_of_kind("dummy")) {
      EXPECT_NE(d->lstats, nullptr) << "the host provided the counters the driver asked for";
      EXPECT_TRUE(d->flags & NETDEV_FLAG_NOARP);
      EXPECT_FALSE(d->flags & NETDEV_FLAG_MULTICAST);
      EXPECT_EQ(d->priv_flags & (NETDEV_PRIV_NO_QUEUE | NETDEV_PRIV_LIVE_ADDR_CHANGE), NETDEV_PRIV_NO_QUEUE | NETDEV_PRIV_LIVE_ADDR_CHANGE);
      EXPECT_TRUE(d->priv_flag_byte & NETDEV_PRIV_NOT_BRIDGED);
      // Masking first means these bits must be present while further ones are tolerated. The two
      // comparisons after it are exact: both other feature words must equal this one whole.
      EXPECT_EQ(d->features & 0xe4fdd0069ull, 0xe4fdd0069ull);
      EXPECT_EQ(d->hw_features, d->features);
      EXPECT_EQ(d->vlan_features, d->features);
      EXPECT_TRUE(d->host_flags[NETDEV_LLTX]);
      EXPECT_TRUE(d->host_flags[NETDEV_NEEDS_FREE]);
      EXPECT_TRUE(host::carrier_ok(d));
      busylock_classes.insert(d->qdisc_tx_busylock);
    }
    // With no devices the set is empty and a size of 1 would be wrong. The null check is needed as
    // well, because devices that all lacked a class would also leave exactly one entry.
    if (!c.devices.empty()) {
      EXPECT_EQ(busylock_classes.size(), 1u) << "one lock class for every dummy device";
      EXPECT_EQ(busylock_classes.count(nullptr), 0u);
    }
    ASSERT_EQ(h->unload("dummy"), 0);
    expect_nothing_left();
  }
}

TEST_F(dummy, every_address_is_random_unicast_and_locally_administered) {
  // A fixed seed gives the same addresses on every run, so the search for repeats cannot fail by
  // chance now and then.
  host::seed_random_bytes(0x5eed);
  // Many devices make the bit checks meaningful: if the driver left one of the two bits random, a
  // single device would pass half the time, but 64 would all pass with a chance of 1 in 2^64.
  load({"numdummies=64"});
  auto devs = host::devices_of_kind("dummy");
  ASSERT_EQ(devs.size(), 64u);
  std::vector<bytes> seen;
  for (auto* d : devs) {
    bytes a = address(d);
    ASSERT_EQ(a.size(), 6u);
    // In the first byte of an Ethernet address, bit 0 marks a group address and bit 1 a locally
    // administered one. A first byte of 0x02 or 0xa6 passes both checks; 0x01 fails both.
    EXPECT_EQ(a[0] & 0x01, 0) << d->name << " multicast";
    EXPECT_EQ(a[0] & 0x02, 0x02) << d->name << " not locally administered";
    EXPECT_TRUE(d->host_flags[NETDEV_ADDR_RANDOM]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a), 0) << d->name << " repeats an address";
    seen.push_back(a);
  }
}

// One address attribute and the single result that both the driver's validation callback and a
// whole link_create call must give for it. When present is false the attribute is left out
// altogether, which differs from sending an empty one.
struct validation_case {
  const char* what;
  bool present;
  bytes payload;
  int expected;
};

TEST_F(dummy, validation_checks_the_address_attribute) {
  // Loading without devices means any dummy device seen below was made by this test, so names()
  // must be empty after each case.
  load({"numdummies=0"});
  const link_kind_ops* ops = host::find_link_kind("dummy");
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(ops->on_validate, nullptr);
  const validation_case cases[] = {
      {"no address", false, {}, 0},
      {"length 8", true, {0x02, 0, 0, 1}, -22},
      {"length 12", true, {0x02, 0, 0, 0, 0, 1, 0, 0}, -22},
      {"multicast", true, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -99},
      {"all zero", true, {0, 0, 0, 0, 0, 0}, -99},
      {"good", true, {0x02, 0, 0, 0, 0, 0x01}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed room for a 4-byte header and up to 16 bytes of payload, aligned because it is
    // accessed through a link_attr pointer. A longer payload in the table needs a larger buffer,
    // as the memcpy below does not check.
    alignas(4) uint8_t attr[4 + 16] = {};
    auto* a = reinterpret_cast<link_attr*>(attr);
    // The length field counts the header too, which is where the case names come from: 4 bytes of
    // payload give length 8, and 8 bytes give 12. The good address gives 10.
    a->attr_length = static_cast<uint16_t>(LINK_ATTR_HEADER_SIZE + c.payload.size());
    a->attr_type = LINK_ATTR_ADDRESS;
    if (!c.payload.empty()) std::memcpy(link_attr_payload(a), c.payload.data(), c.payload.size());
    // The table is indexed by attribute type and a null entry means the attribute was not sent, so
    // the first case passes a table of nulls.
    link_attr* tb[LINK_ATTR_MAX + 1] = {};
    if (c.present) tb[LINK_ATTR_ADDRESS] = a;
    link_error_report ack{};
    EXPECT_EQ(ops->on_validate(tb, nullptr, &ack), c.expected);

    // The link interface refuses what validation refuses, before any device exists.
    host::link_request request;
    if (c.present) request.address = c.payload;
    netdev_record* made = nullptr;
    EXPECT_EQ(host::link_create("dummy", request, &made), c.expected);
    // The case without an address also succeeds, but has no payload to compare with. An address
    // given by the caller must be taken unchanged and must not be marked random.
    if (c.expected == 0 && c.present) {
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(address(made), c.payload);
      EXPECT_FALSE(made->host_flags[NETDEV_ADDR_RANDOM]);
    }
    // made stays null when the request is refused. Otherwise the device goes now, so that the next
    // case starts with none.
    if (made) { EXPECT_EQ(host::link_delete(made->name), 0); }
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(dummy, a_frame_counts_on_the_sending_processor_only) {
  load();
  netdev_record* d = device("dummy0");
  ASSERT_NE(d, nullptr);
  auto* blocks = static_cast<lstats_block*>(d->lstats);
  {
    // The binding lasts to the end of this block, so the one frame is sent as processor 2 and the
    // checks below run without it.
    host::cpu_binding on(2);
    EXPECT_EQ(host::dev_xmit(d, bytes(1514, 0x5a)), TRANSMIT_TAKEN);
  }
  for (unsigned cpu = 0; cpu < host::possible_cpus; ++cpu) {
    const lstats_block* l = host::per_cpu_ptr(blocks, cpu);
    EXPECT_EQ(l->packets, cpu == 2 ? 1u : 0u) << "processor " << cpu;
    EXPECT_EQ(l->bytes, cpu == 2 ? 1514u : 0u) << "processor " << cpu;
  }
  netdev_counters64 want{}, got{};
  want.tx_packets = 1;
  want.tx_bytes = 1514;
  host::dev_get_stats64(d, &got);
  // Comparing the whole structure with one that is zero but for two fields also catches a stray
  // value in a receive, error or drop counter, without naming them.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "only the transmit frames and bytes are reported";
  EXPECT_EQ(host::skb_stats().consumed, 1u);
  // The driver discards frames, so it must free the buffer itself; a live one here would be a
  // leak.
  EXPECT_EQ(host::skb_stats().live(), 0u);
}

TEST_F(dummy, concurrent_transmits_are_counted_per_processor_and_summed) {
  load();
  netdev_record* d = device("dummy0");
  ASSERT_NE(d, nullptr);
  constexpr unsigned cpus = 16;
  // Frame count and length both differ per processor, so counts landing in the wrong block cannot
  // cancel out. Processor 0 sends 300 frames of 60 bytes and processor 15 sends 4800 of 1515, for
  // 40800 frames and 42024000 bytes in all.
  auto frames = [](unsigned cpu) { return 300u * (cpu + 1); };
  auto length = [](unsigned cpu) { return 60u + 97u * cpu; };
  host::run_on_cpus(cpus, [&](unsigned cpu) {
    bytes frame(length(cpu), static_cast<uint8_t>(cpu));
    for (unsigned i = 0; i < frames(cpu); ++i) host::dev_xmit(d, frame);
  });
  uint64_t total_frames = 0, total_bytes = 0;
  auto* blocks = static_cast<lstats_block*>(d->lstats);
  for (unsigned cpu = 0; cpu < host::possible_cpus; ++cpu) {
    const lstats_block* l = host::per_cpu_ptr(blocks, cpu);
    // Processors from 16 up sent nothing, and their blocks must still read zero.
    uint64_t want_frames = cpu < cpus ? frames(cpu) : 0;
    EXPECT_EQ(l->packets, want_frames) << "processor " << cpu;
    EXPECT_EQ(l->bytes, want_frames * length(cpu)) << "processor " << cpu;
    total_frames += want_frames;
    total_bytes += want_frames * length(cpu);
  }
  netdev_counters64 s{};
  host::dev_get_stats64(d, &s);
  EXPECT_EQ(s.tx_packets, total_frames);
  EXPECT_EQ(s.tx_bytes, total_bytes);
  EXPECT_EQ(host::skb_stats().consumed, total_frames);
  EXPECT_EQ(host::skb_stats().live(), 0u);
}

// Picks which of three devices fails and at which stage; k counts from 1.
struct failure_case {
  const char* what;
  bool at_registration;  // else at allocation
  unsigned k;            // the k-th device fails
};

TEST_F(dummy, a_device_failing_at_load_leaves_nothing_behind) {
  const failure_case cases[] = {
      {"allocation of the 1st", false, 1}, {"allocation of the 2nd", false, 2}, {"allocation of the 3rd", false, 3},
      {"registration of the 1st", true, 1}, {"registration of the 2nd", true, 2}, {"registration of the 3rd", true, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is how many requests succeed before the failure, so k = 3 lets two
    // through and fails the third. Registration is made to fail through the counter allocation,
    // because the host provides a device's counters at that stage. Both ways must end in -12, out
    // of memory, with the devices already made taken down again.
    if (c.at_registration)
      host::fail_percpu_allocs(1, c.k - 1);
    else
      host::fail_netdev_allocs(1, c.k - 1);
    auto r = h->load_file(module_path("dummy"), {"numdummies=3"});
    EXPECT_EQ(r.error, -12);
    EXPECT_EQ(h->find("dummy"), nullptr);
    expect_nothing_left();
  }
}

TEST_F(dummy, a_kind_already_registered_fails_the_load) {
  // This record lives on the test's stack, so it has to be unregistered before the test returns.
  // It must also go before expect_nothing_left, which requires that no kind of this name is
  // registered.
  link_kind_ops impostor{};
  impostor.kind_name = "dummy";
  ASSERT_EQ(rtnl_link_register(&impostor), 0);
  auto r = h->load_file(module_path("dummy"), {"numdummies=2"});
  // The error is -17, already exists, and although two devices were asked for none may remain.
  EXPECT_EQ(r.error, -17);
  EXPECT_TRUE(names().empty());
  rtnl_link_unregister(&impostor);
  expect_nothing_left();
}

TEST_F(dummy, link_interface_loads_the_module_by_alias_and_unload_deletes_its_devices) {
  ASSERT_EQ(h->find("dummy"), nullptr);
  netdev_record* made = nullptr;
  ASSERT_EQ(host::link_create("dummy", {}, &made), 0) << host::kernel_log_text();
  ASSERT_NE(h->find("dummy"), nullptr) << "loaded on demand";
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name, "dummy1") << "dummy0 came with the load";
  host::link_request named;
  // A name outside the dummyN pattern shows that unload removes devices by their kind and not by
  // how they are named.
  named.name = "uplink";
  ASSERT_EQ(host::link_create("dummy", named), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy1", "uplink"}));

  // A deleted device's number is the first one handed out again.
  ASSERT_EQ(host::link_delete("dummy0"), 0);
  ASSERT_EQ(host::link_create("dummy", {}, &made), 0);
  EXPECT_STREQ(made->name, "dummy0");
  EXPECT_EQ(host::link_delete("nosuch0"), -19);

  ASSERT_EQ(h->unload("dummy"), 0);
  expect_nothing_left();
  EXPECT_EQ(host::find_netdev("uplink"), nullptr);
}

TEST_F(dummy, link_interface_refuses_bad_requests) {
  EXPECT_EQ(host::link_create("nosuchkind", {}), -95);
  host::link_request request;
  // A name with a '%' is a pattern: one "%d" and nothing else a format would read.
  for (const char* bad : {"a/b", "with space", "0123456789abcdef", "..", "%s%d", "a%d%d", "%x", "%n", "load%"}) {
    request.name = bad;
    EXPECT_EQ(host::link_create("dummy", request), -22) << bad;
  }
  request.name = "same";
  ASSERT_EQ(host::link_create("dummy", request), 0);
  EXPECT_EQ(host::link_create("dummy", request), -17) << "a name in use";
  // The test never calls load(), so dummy0 is here from the load on demand. The exact list also
  // shows that none of the refused names left a device behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "same"}));
}

// Each device's counters take a block of the per-processor area; when it is
// full the next device is refused, with the reason in the log, and a device
// deleted makes room for one more.
TEST_F(dummy, devices_stop_at_the_per_processor_area_with_a_logged_refusal) {
  load({"numdummies=0"});
  // Worked out after the load, so that anything the module itself took is already subtracted. With
  // the area otherwise empty, 65536 bytes at 16 per block make room for 4096 devices, dummy0 to
  // dummy4095.
  size_t room = (host::percpu_area_bytes - host::percpu_bytes_in_use()) / sizeof(lstats_block);
  netdev_record* made = nullptr;
  for (size_t i = 0; i < room; ++i) ASSERT_EQ(host::link_create("dummy", {}, &made), 0) << i;
  EXPECT_EQ(std::string(made->name), "dummy" + std::to_string(room - 1)) << "names stay dense";
  EXPECT_FALSE(host::log_contains("percpu: no room"));
  EXPECT_EQ(host::link_create("dummy", {}, &made), -12);
  EXPECT_TRUE(host::log_contains("percpu: no room for 16 bytes: the 65536-byte per-processor area is full"))
      << host::kernel_log_text();
  EXPECT_EQ(names().size(), room);

  // Deleting from the middle frees both a counter block and a number, so the next create must
  // succeed and must fill the gap as dummy7 instead of continuing after the highest number.
  ASSERT_EQ(host::link_delete("dummy7"), 0);
  ASSERT_EQ(host::link_create("dummy", {}, &made), 0);
  EXPECT_STREQ(made->name, "dummy7");
  ASSERT_EQ(h->unload("dummy"), 0);
  expect_nothing_left();
}

TEST_F(dummy, carrier_follows_the_driver) {
  load();
  netdev_record* d = device("dummy0");
  ASSERT_NE(d, nullptr);
  // A freshly loaded device has its carrier on, so switching it off first makes both calls real
  // changes.
  EXPECT_EQ(host::dev_change_carrier(d, false), 0);
  EXPECT_FALSE(host::carrier_ok(d));
  EXPECT_EQ(host::dev_change_carrier(d, true), 0);
  EXPECT_TRUE(host::carrier_ok(d));
}

TEST_F(dummy, transmit_time_stamps_follow_the_buffer_flags) {
  load();
  netdev_record* d = device("dummy0");
  ASSERT_NE(d, nullptr);
  const struct {
    uint8_t flags;
    unsigned stamped;
  } cases[] = {{0x00, 0}, {BUFFER_TX_HW_STAMP, 0}, {BUFFER_TX_SW_STAMP, 1}, {BUFFER_TX_SCHED_STAMP, 1}, {0x82, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The buffer statistics add up over the whole test, so each case is judged by the difference
    // from this copy.
    auto before = host::skb_stats();
    EXPECT_EQ(host::dev_xmit(d, bytes(60), c.flags), TRANSMIT_TAKEN);
    // The clone hook must run once for every frame, whatever its flags; the software stamp on the
    // next line depends on them.
    EXPECT_EQ(host::skb_stats().clone_tx_timestamp - before.clone_tx_timestamp, 1u);
    EXPECT_EQ(host::skb_stats().tstamp_tx - before.tstamp_tx, c.stamped);
  }
  kernel_ethtool_ts_info info{};
  ASSERT_NE(d->ethtool_ops, nullptr);
  EXPECT_EQ(d->ethtool_ops->on_timestamp_info(d, &info), 0);
  // An index of -1 is how ethtool reports that a device has no hardware clock.
  EXPECT_EQ(info.phc_index, -1);
  EXPECT_EQ(info.so_timestamping,
            SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
}

// What the file itself must carry beyond the layout every module shares.
TEST_F(dummy, module_file_carries_its_alias_parameter_and_section_choices) {
  load();
  auto* m = h->find("dummy");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->info("alias"), "rtnl-link-dummy");
  EXPECT_EQ(m->info("description"), "Dummy netdevice driver which discards all packets sent to it");
  EXPECT_EQ(m->info("parm"), "numdummies:Number of dummy pseudo devices");
  EXPECT_EQ(m->info("parmtype"), "numdummies:int");
  EXPECT_EQ(host::read_param_file("dummy", "numdummies").result, -2) << "no parameter file";
  EXPECT_TRUE(m->exports.empty());

  auto elf_bytes = elf_part(read_bytes(module_path("dummy")));
  std::string why;
  auto img = elf::image::open(elf_bytes, why);
  ASSERT_TRUE(img) << why;
  // A missing section yields -1 instead of a null dereference.
  auto index = [&](const char* name) { return img->find(name) ? int(img->find(name)->index) : -1; };
  EXPECT_LT(index(".exit.text"), index(".init.text")) << "the unload entry's code comes first";
  EXPECT_EQ(img->find(".bss")->header->sh_size, 0u);
  EXPECT_EQ(img->find(".data")->header->sh_addralign, 4u);
  EXPECT_EQ(img->find("__versions")->header->sh_size, 27u * sizeof(symbol_version_record));
  auto* param = img->find("__param");
  ASSERT_NE(param, nullptr);
  // Exactly one record's size means the module declares one parameter and no more.
  ASSERT_EQ(param->bytes.size(), sizeof(module_param_record));
  module_param_record record;
  std::memcpy(&record, param->bytes.data(), sizeof record);
  EXPECT_EQ(record.param_perm, 0) << "no parameter file";
  // Starts false so that a missing symbol fails the test. A missing section fails it too: -1 as
  // unsigned is 4294967295, which a 16-bit section index can never equal.
  bool link_ops_read_mostly = false;
  for (auto& sym : img->symbols())
    if (sym.name == "dummy_link_ops")
      link_ops_read_mostly = sym.entry->st_shndx == unsigned(index(".data..read_mostly"));
  EXPECT_TRUE(link_ops_read_mostly);
}

}  // namespace
}  // namespace tavik::test
