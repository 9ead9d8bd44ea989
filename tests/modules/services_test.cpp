// The common kernel services as module code sees them: port I/O routed to
// a chip model, locks with the interrupt flag, virtual time, memory, and
// the compiler-support thunks.
#include <gtest/gtest.h>

#include "hw/port_bus.h"
#include "module_test_support.h"
#include "tavik/busy_wait.h"
#include "tavik/device.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"
#include "tavik/printk.h"
#include "tavik/virtual_time.h"

using namespace tavik;

namespace {

// A register file of eight bytes whose reads return the last value written
// plus the register offset, so a test sees both the route and the offset.
struct echo_model : hw::port_device {
  uint8_t regs[8] = {};
  uint32_t port_read(uint16_t offset, unsigned width) override {
    if (width == 4) return 0x11223344u + offset;
    return static_cast<uint8_t>(regs[offset] + offset);
  }
  void port_write(uint16_t offset, unsigned, uint32_t value) override { regs[offset] = static_cast<uint8_t>(value); }
};

class services : public testing::Test {
 protected:
  void SetUp() override {
    auto r = test::fresh_host().load_file(test::module_path("fixture"));
    ASSERT_TRUE(r) << r.message;
  }
  void TearDown() override {
    hw::port_bus::get().release(&model);
    hw::port_bus::get().set_recording(false);
    hw::port_bus::get().clear_accesses();
  }
  echo_model model;
};

TEST_F(services, module_port_io_reaches_the_model_that_owns_the_port) {
  auto& bus = hw::port_bus::get();
  ASSERT_TRUE(bus.claim(0x300, 8, &model, "echo"));
  EXPECT_FALSE(bus.claim(0x307, 2, &model, "overlap"));
  bus.set_recording(true);
  auto roundtrip = test::exported<uint8_t(uint16_t, uint8_t)>("fixture_port_roundtrip");
  EXPECT_EQ(roundtrip(0x303, 0x40), 0x43);
  EXPECT_EQ(model.regs[3], 0x40);
  EXPECT_EQ(test::exported<uint32_t(uint16_t)>("fixture_port_read32")(0x301), 0x11223345u);
  // Unclaimed ports read as all ones and swallow writes.
  EXPECT_EQ(roundtrip(0x3f0, 0x12), 0xff);
  uint8_t block[4] = {};
  model.regs[2] = 0x20;
  test::exported<void(uint16_t, void*, unsigned long)>("fixture_port_read_block")(0x302, block, 4);
  EXPECT_EQ(block[0], 0x22);
  EXPECT_EQ(block[3], 0x22);
  ASSERT_GE(bus.accesses().size(), 2u);
  EXPECT_TRUE(bus.accesses()[0].write);
  EXPECT_EQ(bus.accesses()[0].port, 0x303);
  EXPECT_EQ(bus.accesses()[0].value, 0x40u);
  EXPECT_FALSE(bus.accesses()[1].write);
}

TEST_F(services, irqsave_lock_saves_and_restores_the_interrupt_flag) {
  auto work = test::exported<unsigned long(unsigned long)>("fixture_locked_work");
  host::set_irqs_enabled(true);
  EXPECT_EQ(work(1), host::irq_flag);
  EXPECT_TRUE(host::irqs_enabled());
  host::set_irqs_enabled(false);
  EXPECT_EQ(work(1), 0u);
  EXPECT_FALSE(host::irqs_enabled());
  host::set_irqs_enabled(true);
}

TEST_F(services, busy_waits_advance_virtual_time_and_jiffies) {
  auto work = test::exported<unsigned long(unsigned long)>("fixture_locked_work");
  host::reset_virtual_time();
  work(25);
  EXPECT_EQ(host::virtual_ns(), 25000u);
  work(1000000);  // one second: TICKS_PER_SECOND ticks
  EXPECT_EQ(jiffies, static_cast<u64>(TICKS_PER_SECOND));
  // The constants modules pass: 0x10c7 one microsecond, 0x418958 one millisecond.
  host::reset_virtual_time();
  __const_udelay(0x418958);
  EXPECT_EQ(host::virtual_ns(), 1000000u);
}

TEST_F(services, kmalloc_from_module_code_is_zeroed_and_bounded) {
  auto alloc = test::exported<void*(unsigned long)>("fixture_alloc");
  auto release = test::exported<void(void*)>("fixture_free");
  auto* p = static_cast<uint8_t*>(alloc(100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
  release(p);
  EXPECT_EQ(alloc(0), nullptr);
  EXPECT_EQ(alloc(1u << 20), nullptr);
}

TEST_F(services, printers_capture_level_and_device_name) {
  host::clear_kernel_log();
  device dev{"c2port0", nullptr, nullptr};
  _printk("\0013plain %d\n", 1);
  _printk("no level\n");
  _dev_warn(&dev, "warned %s\n", "here");
  _dev_info(nullptr, "orphan\n");
  auto& log = host::kernel_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(log[0].text, "plain 1");
  EXPECT_EQ(log[1].level, 4);
  EXPECT_EQ(log[2].text, "c2port0: warned here");
  EXPECT_EQ(log[2].level, 4);
  EXPECT_EQ(log[3].text, "(no device): orphan");
}

}  // namespace

namespace {
// Only module text may do port I/O: the same instruction in host code is
// not emulated and ends the process as it would without the trap.
TEST(port_trap, port_io_outside_module_text_is_not_emulated) {
  test::fresh_host().load_file(test::module_path("fixture"));
  EXPECT_DEATH({ asm volatile("outb %%al, $0x80" : : "a"(0)); }, "");
}
}  // namespace

namespace {
TEST_F(services, locked_bit_operations_work_in_module_code) {
  auto tas = test::exported<bool(long, unsigned long*)>("fixture_test_and_set");
  unsigned long words[2] = {0, 0};
  EXPECT_FALSE(tas(65, words));
  EXPECT_TRUE(tas(65, words));
  EXPECT_EQ(words[1], 2u);
}
}  // namespace
