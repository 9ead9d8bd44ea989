// Ethernet helpers: device defaults, frame classification on receive and
// hardware-address changes.
#include <cstring>

#include "tavik/ether.h"
#include "tavik/host_export.h"
#include "tavik/socket_buffer.h"

static u16 to_network(u16 v) { return static_cast<u16>(v << 8 | v >> 8); }

extern "C" void ether_setup(netdev_record* dev) {
  dev->type = LINK_TYPE_ETHER;
  dev->hard_header_len = ETHER_HEADER_SIZE;
  dev->mtu = ETHER_MTU;
  dev->addr_len = ETHER_ADDR_SIZE;
  dev->flags = NETDEV_FLAG_BROADCAST | NETDEV_FLAG_MULTICAST;
  std::memset(dev->broadcast, 0xff, ETHER_ADDR_SIZE);
  dev->dev_addr = dev->dev_addr_storage;
}

// Sets the packet kind and the header offset, takes the header off the data
// and returns the protocol: the type field, or for length-field frames the
// IPX-over-raw-802.3 marker or plain 802.2.
extern "C" u16 eth_type_trans(socket_buffer* skb, netdev_record* dev) {
  skb->dev = dev;
  skb->mac_header = static_cast<u16>(skb->data - skb->head);
  const u8* eth = skb->data;
  skb_pull(skb, ETHER_HEADER_SIZE);
  if (is_multicast_ether_addr(eth))
    skb->pkt_type = is_broadcast_ether_addr(eth) ? FRAME_BROADCAST : FRAME_MULTICAST;
  else if (std::memcmp(eth, dev->dev_addr, ETHER_ADDR_SIZE) != 0)
    skb->pkt_type = FRAME_TO_OTHER_HOST;
  else
    skb->pkt_type = FRAME_TO_HOST;
  u16 type = static_cast<u16>(eth[12] << 8 | eth[13]);
  if (type >= ETHER_TYPE_MIN) return to_network(type);
  if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff) return to_network(ETHER_PROTO_RAW_802_3);
  return to_network(ETHER_PROTO_802_2);
}

extern "C" int eth_mac_addr(netdev_record* dev, void* p) {
  const auto* addr = static_cast<const sockaddr*>(p);
  if (netdev_is_running(dev)) return -16;
  const u8* a = reinterpret_cast<const u8*>(addr->sa_data);
  if (!is_valid_ether_addr(a)) return -99;
  std::memcpy(dev->dev_addr_storage, a, ETHER_ADDR_SIZE);
  return 0;
}

extern "C" int eth_validate_addr(netdev_record* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -99; }

TAVIK_EXPORT(ether_setup);
TAVIK_EXPORT(eth_type_trans);
TAVIK_EXPORT(eth_mac_addr);
TAVIK_EXPORT(eth_validate_addr);
