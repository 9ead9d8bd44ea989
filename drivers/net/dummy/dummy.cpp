// Network devices of the link kind "dummy": every frame handed to one is
// counted on the sending processor and dropped. Loading the module creates
// `numdummies` of them; the host's link interface creates and deletes more,
// and unloading removes every device of the kind.
#include "tavik/compiler.h"
#include "tavik/ether.h"
#include "tavik/ethtool.h"
#include "tavik/module.h"
#include "tavik/netdev_stats.h"
#include "tavik/netdev.h"
#include "tavik/random.h"
#include "tavik/link_kind.h"
#include "tavik/socket_buffer.h"

extern "C" {

static int numdummies asm("numdummies") = 1;

// Only its address matters: the lock class of every dummy device's
// transmit busy lock.
static char qdisc_tx_busylock_key[0] asm("qdisc_tx_busylock_key");

// Features a device that drops everything can claim at no cost.
#define DUMMY_FEATURES 0xe4fdd0069ull

static void set_multicast_list(netdev_record* dev, mc_address_list* uc, mc_address_list* mc) {
  (void)dev;
  (void)uc;
  (void)mc;
}

static void dummy_get_stats64(netdev_record* dev, netdev_counters64* stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_xmit(socket_buffer* skb, netdev_record* dev) {
  lstats_count_tx(dev, skb->len);
  buffer_tx_timestamp(skb);
  consume_skb(skb);
  return TRANSMIT_TAKEN;
}

static int dummy_dev_init(netdev_record* dev) {
  dev->host_flags[NETDEV_PCPU_LSTATS] = 1;
  dev->qdisc_tx_busylock = qdisc_tx_busylock_key;
  return 0;
}

static int dummy_change_carrier(netdev_record* dev, bool up) {
  if (up)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static const netdev_callbacks dummy_netdev_ops asm("dummy_netdev_ops") = {
    .on_dev_init = dummy_dev_init,
    .on_dev_uninit = nullptr,
    .on_open = nullptr,
    .on_close = nullptr,
    .on_transmit = dummy_xmit,
    .on_rx_mode = nullptr,
    .on_rx_mode_snapshot = set_multicast_list,
    .on_set_hw_address = eth_mac_addr,
    .on_check_hw_address = eth_validate_addr,
    .on_tx_watchdog = nullptr,
    .on_read_stats64 = dummy_get_stats64,
    .on_read_stats = nullptr,
    .on_carrier_change = dummy_change_carrier,
    .on_poll_without_irq = nullptr,
};

static const ethtool_callbacks dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .on_get_link = nullptr,
    .on_timestamp_info = ethtool_op_get_ts_info,
};

static void dummy_setup(netdev_record* dev) {
  ether_setup(dev);
  dev->priv_flags |= NETDEV_PRIV_NO_QUEUE | NETDEV_PRIV_LIVE_ADDR_CHANGE;
  dev->priv_flag_byte |= NETDEV_PRIV_NOT_BRIDGED;
  dev->netdev_ops = &dummy_netdev_ops;
  dev->flags |= NETDEV_FLAG_NOARP;
  dev->flags &= ~NETDEV_FLAG_MULTICAST;
  dev->host_flags[NETDEV_NEEDS_FREE] = 1;
  dev->features |= DUMMY_FEATURES;
  dev->hw_features |= dev->features;
  dev->vlan_features |= dev->features;
  dev->ethtool_ops = &dummy_ethtool_ops;
  dev->host_flags[NETDEV_LLTX] = 1;

  // A random unicast address from the locally administered range, so it
  // can never clash with a card's.
  u8 addr[ETHER_ADDR_SIZE];
  get_random_bytes(addr, ETHER_ADDR_SIZE);
  addr[0] &= 0xfe;
  addr[0] |= 0x02;
  dev_addr_mod(dev, 0, addr, ETHER_ADDR_SIZE);
  dev->host_flags[NETDEV_ADDR_RANDOM] = 1;

  dev->min_mtu = 0;
  dev->max_mtu = 0;
}

static int dummy_validate(link_attr* tb[], link_attr* data[], link_error_report* extack) {
  (void)data;
  (void)extack;
  if (tb[LINK_ATTR_ADDRESS]) {
    if (tb[LINK_ATTR_ADDRESS]->attr_length != LINK_ATTR_HEADER_SIZE + ETHER_ADDR_SIZE) return -22;
    if (!is_valid_ether_addr(static_cast<const u8*>(link_attr_payload(tb[LINK_ATTR_ADDRESS])))) return -99;
  }
  return 0;
}

__attribute__((section(".data..read_mostly"))) static link_kind_ops dummy_link_ops asm("dummy_link_ops") = {
    .kind_name = "dummy",
    .priv_size = 0,
    .maxtype = 0,
    .on_setup = dummy_setup,
    .on_validate = dummy_validate,
    .on_dellink = nullptr,
};

static int TAVIK_INIT_TEXT dummy_init_one(void) {
  netdev_record* dev = alloc_netdev_mqs(0, "dummy%d", NAME_ASSIGN_NUMBERED, dummy_setup, 1, 1);
  if (!dev) return -12;
  dev->rtnl_link_ops = &dummy_link_ops;
  int err = register_netdevice(dev);
  if (err < 0) free_netdev(dev);
  return err;
}

static int TAVIK_INIT_TEXT dummy_init_module(void) {
  int err = rtnl_link_register(&dummy_link_ops);
  if (err < 0) return err;
  rtnl_lock();
  // numdummies is read again on every round, as the loop condition.
  for (int i = 0; i < numdummies && !err; i++) {
    err = dummy_init_one();
    reschedule_point();
  }
  rtnl_unlock();
  // Unregistering the kind also deletes the devices made so far.
  if (err < 0) rtnl_link_unregister(&dummy_link_ops);
  return err;
}

static void TAVIK_EXIT_TEXT dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

TAVIK_LOAD_ENTRY(dummy_init_module);
TAVIK_UNLOAD_ENTRY(dummy_cleanup_module);
TAVIK_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");
TAVIK_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
TAVIK_ALIAS("rtnl-link-dummy");
