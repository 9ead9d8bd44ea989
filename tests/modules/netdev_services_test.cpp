// The host's network-device services on their own: names, interrupt lines,
// checksums and the Ethernet helpers that every network module relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tavik/crc32.h"
#include "tavik/ether.h"
#include "tavik/interrupt.h"
#include "tavik/irq_lines.h"
#include "tavik/irq_state.h"
#include "tavik/spinlock.h"
#include "tavik/kernel_log.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"

namespace {

using namespace tavik;

// Devices keep a pointer to this table, so it has to outlive them. It is left empty: registering
// and unregistering must work without any driver callbacks.
const netdev_callbacks no_ops{};
void plain_setup(netdev_record* dev) {
  ether_setup(dev);
  dev->netdev_ops = &no_ops;
}

TEST(netdev_services, crc32_and_bit_reversal) {
  const unsigned char check[] = "123456789";
  // crc32_le is the bare update step: the caller supplies the all-ones start value and the final
  // inversion. The length 9 leaves out the string's terminating zero.
  EXPECT_EQ(crc32_le(0xffffffffu, check, 9) ^ 0xffffffffu, 0xcbf43926u);
  // Zero bytes return the seed unchanged, so a checksum can be carried on piece by piece.
  EXPECT_EQ(crc32_le(0x1234u, check, 0), 0x1234u);
  // 0x12 is 00010010, which reads backwards as 01001000, or 0x48; 0xa5 is its own mirror image.
  for (auto [in, out] : {std::pair{0x01, 0x80}, std::pair{0x0f, 0xf0}, std::pair{0xa5, 0xa5}, std::pair{0x12, 0x48}})
    EXPECT_EQ(byte_rev_table[in], out) << in;
}

TEST(netdev_services, registration_numbers_names_from_the_pattern) {
  netdev_record* a = alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 1, 1);
  netdev_record* b = alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 1, 1);
  netdev_record* c = alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 1, 1);
  ASSERT_TRUE(a && b && c);
  // The number is chosen at registration, not at allocation: c exists before a goes away, yet it
  // takes the freed eth0 rather than eth2.
  EXPECT_EQ(register_netdev(a), 0);
  EXPECT_EQ(register_netdev(b), 0);
  EXPECT_STREQ(a->name, "eth0");
  EXPECT_STREQ(b->name, "eth1");
  unregister_netdev(a);
  free_netdev(a);
  EXPECT_EQ(register_netdev(c), 0);
  EXPECT_STREQ(c->name, "eth0") << "the lowest free number";
  EXPECT_EQ(host::find_netdev("eth1"), b);
  EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 0, 1), nullptr) << "no queue";
  for (netdev_record* d : {b, c}) {
    unregister_netdev(d);
    free_netdev(d);
  }
}

// Shared by both handlers, so each test that counts interrupts sets it to zero first.
int handled = 0;
int count_handler(int, void*) { return ++handled, IRQ_RESULT_HANDLED; }

TEST(netdev_services, interrupt_lines_nest_disables_and_latch_edges) {
  host::reset_irq_lines();
  host::clear_kernel_log();
  handled = 0;
  int cookie = 0;
  ASSERT_EQ(request_irq(5, count_handler, 0, "t", &cookie), 0);
  // -16 is EBUSY: the line already has a handler and neither request asked to share it.
  EXPECT_EQ(request_irq(5, count_handler, 0, "u", nullptr), -16);
  EXPECT_TRUE(host::raise_irq(5));
  EXPECT_EQ(handled, 1);
  // Disables are counted, so two of them need two enables. The two edges raised in between
  // collapse into one pending mark, which is why handled goes from 1 to 2 and not to 3.
  disable_irq_nosync(5);
  disable_irq(5);
  EXPECT_FALSE(host::raise_irq(5));
  EXPECT_FALSE(host::raise_irq(5));
  EXPECT_TRUE(host::irq_state(5).pending);
  enable_irq(5);
  EXPECT_EQ(handled, 1) << "still disabled once";
  enable_irq(5);
  EXPECT_EQ(handled, 2) << "latched edges are delivered once";
  enable_irq(5);
  EXPECT_EQ(host::kernel_log().back().text, "Unbalanced enable for IRQ 5");
  // The cookie must match the one given at request time. A wrong one returns null and leaves the
  // handler in place, so the next call can still free it and get its name back.
  EXPECT_EQ(free_irq(5, nullptr), nullptr);
  EXPECT_STREQ(static_cast<const char*>(free_irq(5, &cookie)), "t");
  EXPECT_FALSE(host::raise_irq(5)) << "no handler";
  host::reset_irq_lines();
}

bool handler_saw_interrupts_on = true;
int flag_handler(int, void*) {
  handler_saw_interrupts_on = host::irqs_enabled();
  return ++handled, IRQ_RESULT_HANDLED;
}

TEST(netdev_services, edge_raised_with_local_interrupts_off_arrives_when_they_come_back_on) {
  host::reset_irq_lines();
  handled = 0;
  ASSERT_EQ(request_irq(6, flag_handler, 0, "t", nullptr), 0);
  spinlock_word outer{}, inner{};
  // Each lock saves the interrupt state it found: f1 holds on, f2 holds off. Restoring f2
  // therefore keeps interrupts off, and only restoring f1 delivers the edge, so the unlocks must
  // run in reverse order.
  unsigned long f1 = _raw_spin_lock_irqsave(&outer);
  EXPECT_FALSE(host::raise_irq(6));
  unsigned long f2 = _raw_spin_lock_irqsave(&inner);
  _raw_spin_unlock_irqrestore(&inner, f2);
  EXPECT_EQ(handled, 0) << "interrupts are still off after the inner section";
  EXPECT_TRUE(host::irq_state(6).pending);
  _raw_spin_unlock_irqrestore(&outer, f1);
  EXPECT_EQ(handled, 1) << "delivered as soon as interrupts came back on";
  EXPECT_FALSE(host::irq_state(6).pending);

  _raw_spin_lock_irq(&outer);
  host::raise_irq(6);
  _raw_spin_unlock_irq(&outer);
  EXPECT_EQ(handled, 2);

  // The earlier deliveries already set this to false; without the reset the check below would pass
  // even if the handler had not run.
  handler_saw_interrupts_on = true;
  EXPECT_TRUE(host::raise_irq(6));
  EXPECT_FALSE(handler_saw_interrupts_on) << "a handler runs with local interrupts off";
  EXPECT_TRUE(host::irqs_enabled()) << "and they are on again after it";
  free_irq(6, nullptr);
  host::reset_irq_lines();
}

TEST(netdev_services, eth_type_trans_classifies_and_pulls_the_header) {
  netdev_record* dev = alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 1, 1);
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 1};
  std::memcpy(dev->dev_addr_storage, own, 6);
  // 0x0800 is stored as bytes 08 00, which a little-endian host reads as 0x0008. The value 0x0040
  // is below 0x0600 and so is a length, not a type; the payload's first bytes then decide, 0xff
  // for raw 802.3 and 0xaa for 802.2.
  struct {
    std::vector<uint8_t> dest;
    uint16_t type;
    uint8_t payload0;
    uint8_t pkt_type;
    uint16_t protocol;  // as stored: network order
  } cases[] = {
      {{0x02, 0, 0, 0, 0, 1}, 0x0800, 0, FRAME_TO_HOST, 0x0008},
      {{0x02, 0, 0, 0, 0, 2}, 0x86dd, 0, FRAME_TO_OTHER_HOST, 0xdd86},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 0, FRAME_BROADCAST, 0x0608},
      {{0x01, 0x00, 0x5e, 0, 0, 1}, 0x0800, 0, FRAME_MULTICAST, 0x0008},
      {{0x02, 0, 0, 0, 0, 1}, 0x0040, 0xff, FRAME_TO_HOST, 0x0100},  // raw 802.3
      {{0x02, 0, 0, 0, 0, 1}, 0x0040, 0xaa, FRAME_TO_HOST, 0x0400},  // 802.2
  };
  for (auto& k : cases) {
    socket_buffer* skb = __netdev_alloc_skb(dev, 64, 0);
    auto* p = static_cast<uint8_t*>(skb_put(skb, 64));
    // Fills the whole frame first, so the destination and type written next overwrite it and the
    // payload keeps payload0.
    std::memset(p, k.payload0, 64);
    std::memcpy(p, k.dest.data(), 6);
    p[12] = static_cast<uint8_t>(k.type >> 8);
    p[13] = static_cast<uint8_t>(k.type);
    EXPECT_EQ(eth_type_trans(skb, dev), k.protocol);
    EXPECT_EQ(skb->pkt_type, k.pkt_type);
    // 64 bytes less the 14-byte Ethernet header. p still points at the header, so data must have
    // moved by exactly 14.
    EXPECT_EQ(skb->len, 50u);
    EXPECT_EQ(skb->data, p + 14);
    consume_skb(skb);
  }
  free_netdev(dev);
}

TEST(netdev_services, hardware_address_checks) {
  netdev_record* dev = alloc_netdev_mqs(0, "eth%d", NAME_ASSIGN_UNKNOWN, plain_setup, 1, 1);
  // -99 is EADDRNOTAVAIL; a newly allocated device has no address yet.
  EXPECT_EQ(eth_validate_addr(dev), -99) << "all zero";
  struct {
    uint8_t addr[6];
    int result;
  } cases[] = {{{0x02, 0, 0, 0, 0, 1}, 0}, {{0x01, 0, 0x5e, 0, 0, 1}, -99}, {{0, 0, 0, 0, 0, 0}, -99}};
  for (auto& k : cases) {
    sockaddr sa{};
    std::memcpy(sa.sa_data, k.addr, 6);
    EXPECT_EQ(eth_mac_addr(dev, &sa), k.result);
  }
  // The first address was accepted and the two refused ones did not overwrite it, so the device
  // still holds a valid one.
  EXPECT_EQ(eth_validate_addr(dev), 0);
  // Sets the running bit directly instead of opening the device. The address below is valid, so
  // only this bit can cause the refusal with -16 (EBUSY).
  dev->state |= 1ul << NETDEV_STATE_RUNNING;
  sockaddr sa{};
  sa.sa_data[0] = 0x02;
  sa.sa_data[5] = 9;
  EXPECT_EQ(eth_mac_addr(dev, &sa), -16) << "not while running";
  free_netdev(dev);
}

}  // namespace
