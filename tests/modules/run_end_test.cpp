// What a run's end must have let go of: left_after_run() names each kind of
// thing the host holds while it is there, and no longer once it is let go.
// tavik-host and the script fuzzer fail a run on what it names, so a kind it
// missed would let that leak pass both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "hw/port_bus.h"
#include "module_test_support.h"
#include "tavik/device_class.h"
#include "tavik/host_commands.h"
#include "tavik/idr.h"
#include "tavik/interrupt.h"
#include "tavik/ioport.h"
#include "tavik/kmalloc.h"
#include "tavik/link_kind.h"
#include "tavik/module_pin.h"
#include "tavik/netdev.h"
#include "tavik/netdev_host.h"
#include "tavik/percpu_host.h"
#include "tavik/socket_buffer.h"

namespace tavik::test {
namespace {

// Checks host::left_after_run() against one kind of leftover at a time. Each row of the table
// pairs a phrase to look for with a function that creates the leftover and hands back a second
// function that lets go of it. The test lists what is left on a fresh host, makes the leftover,
// looks for the phrase, lets go, and expects the first list back. Whatever a row made lives on in
// the returned closure's captures, or in a static, until then.
struct no_port : hw::port_device {
  uint32_t port_read(uint16_t, unsigned) override { return ~0u; }
  void port_write(uint16_t, unsigned, uint32_t) override {}
};

irq_result no_irq(int, void*) { return 0; }

struct leftover_case {
  const char* name;
  // Matched as a substring, so a row can leave out a number it can't know, as module_memory does
  // with its byte count.
  const char* phrase;  // what left_after_run() says while it is there
  // Makes the leftover; returns what lets go of it.
  std::function<std::function<void()>()> make;
};

std::function<void()> load_fixture() {
  EXPECT_TRUE(fresh_host().load_file(module_path("fixture")));
  return [] { host::module_host::get().unload_all(); };
}

const leftover_case leftovers[] = {
    {"module", "module fixture still loaded", load_fixture},
    {"module_memory", "bytes of module memory mapped", load_fixture},
    {"pinned_module", "module fixture still loaded, used by a-board",
     [] {
       auto undo = load_fixture();
       // Shared ownership keeps the pin alive after this lambda returns, and keeps the closure
       // copyable, as std::function requires.
       auto pin = std::make_shared<host::module_pin>("a-board");
       pin->hold("fixture");
       return [pin, undo] {
         // Undone in reverse: the pin lets go of the module before the module is unloaded.
         pin->release();
         undo();
       };
     }},
    {"kmalloc_block", "1 kmalloc blocks not freed",
     [] {
       void* block = kmalloc(64, ALLOC_MAY_SLEEP);
       return [block] { kfree(block); };
     }},
    {"per_processor_bytes", "per-processor bytes in use",
     [] {
       void* block = host::alloc_percpu(64, 8);
       return [block] { host::free_percpu(block); };
     }},
    {"network_device", "1 network devices not freed",
     [] {
       // The device is allocated but never registered, so free_netdev alone undoes it.
       netdev_record* dev = alloc_netdev_mqs(0, "left%d", 0, [](netdev_record*) {}, 1, 1);
       return [dev] { free_netdev(dev); };
     }},
    {"socket_buffer", "1 socket buffers not freed",
     [] {
       socket_buffer* skb = __netdev_alloc_skb(nullptr, 60, ALLOC_ATOMIC);
       return [skb] { consume_skb(skb); };
     }},
    {"received_frame", "1 received frames queued",
     [] {
       host::received_frames().push_back({nullptr, std::vector<uint8_t>(60), 0, 0});
       return [] { host::received_frames().clear(); };
     }},
    {"reserved_ports", "ports 0x300-0x307 reserved by left",
     [] {
       // Eight ports from 0x300 end at 0x307, the inclusive end the phrase gives.
       __request_region(&ioport_resource, 0x300, 8, "left", 0);
       return [] { __release_region(&ioport_resource, 0x300, 8); };
     }},
    {"claimed_ports", "ports claimed by a chip model",
     [] {
       auto chip = std::make_shared<no_port>();
       // The bus is given a bare pointer, so the closure holds the chip until release() has been
       // called with that same address.
       hw::port_bus::get().claim(0x300, 8, chip.get(), "left");
       return [chip] { hw::port_bus::get().release(chip.get()); };
     }},
    {"interrupt_line", "interrupt line 5 requested",
     [] {
       // Static because its address identifies the handler to free_irq, which runs after this
       // lambda has returned.
       static int id;
       request_irq(5, no_irq, 0, "left", &id);
       return [] { free_irq(5, &id); };
     }},
    {"device_class", "device class left still registered",
     [] {
       device_class* cls = class_create("left");
       return [cls] { class_destroy(cls); };
     }},
    {"link_kind", "1 link kinds still registered",
     [] {
       static link_kind_ops kind{"left", 0, 0, nullptr, nullptr, nullptr};
       rtnl_link_register(&kind);
       return [] { rtnl_link_unregister(&kind); };
     }},
    {"allocated_id", "1 IDs still allocated",
     [] {
       static TAVIK_ID_ALLOCATOR(ids);
       int id = idr_alloc(&ids, &ids, 0, 0, ALLOC_MAY_SLEEP);
       return [id] { idr_remove(&ids, id); };
     }},
};

class left_after_run : public testing::TestWithParam<leftover_case> {};

TEST_P(left_after_run, names_what_is_left_until_it_is_let_go) {
  auto named = [](const std::vector<std::string>& left) {
    return std::any_of(left.begin(), left.end(),
                       [](auto& what) { return what.find(GetParam().phrase) != std::string::npos; });
  };
  fresh_host();
  std::vector<std::string> before = host::left_after_run();
  // A phrase already present here would let the later check pass without the leftover having been
  // noticed.
  ASSERT_FALSE(named(before));
  auto let_go = GetParam().make();
  std::vector<std::string> left = host::left_after_run();
  EXPECT_TRUE(named(left)) << testing::PrintToString(left);
  let_go();
  // Comparing whole lists also catches something left under another name, and allows for a fresh
  // host whose list isn't empty.
  EXPECT_EQ(host::left_after_run(), before);
}

// gtest needs distinct names, and case_name turns everything but letters and digits into
// underscores, so "a b" and "a-b" would clash.
INSTANTIATE_TEST_SUITE_P(Cases, left_after_run, testing::ValuesIn(leftovers), boot::test::case_name<leftover_case>);

}  // namespace
}  // namespace tavik::test
