// Ethernet helpers: device defaults, frame classification on receive and
// hardware-address changes.
#include <cstring>

#include "tavik/etherdevice.h"
#include "tavik/host_export.h"
#include "tavik/skbuff.h"

static u16 to_network(u16 v) { return static_cast<u16>(v << 8 | v >> 8); }

extern "C" void ether_setup(net_device* dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  std::memset(dev->broadcast, 0xff, ETH_ALEN);
  dev->dev_addr = dev->dev_addr_storage;
}

// Sets the packet kind and the header offset, takes the header off the data
// and returns the protocol: the type field, or for length-field frames the
// IPX-over-raw-802.3 marker or plain 802.2.
extern "C" u16 eth_type_trans(sk_buff* skb, net_device* dev) {
  skb->dev = dev;
  skb->mac_header = static_cast<u16>(skb->data - skb->head);
  const u8* eth = skb->data;
  skb_pull(skb, ETH_HLEN);
  if (is_multicast_ether_addr(eth))
    skb->pkt_type = is_broadcast_ether_addr(eth) ? PACKET_BROADCAST : PACKET_MULTICAST;
  else if (std::memcmp(eth, dev->dev_addr, ETH_ALEN) != 0)
    skb->pkt_type = PACKET_OTHERHOST;
  else
    skb->pkt_type = PACKET_HOST;
  u16 type = static_cast<u16>(eth[12] << 8 | eth[13]);
  if (type >= ETH_P_802_3_MIN) return to_network(type);
  if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff) return to_network(ETH_P_802_3);
  return to_network(ETH_P_802_2);
}

extern "C" int eth_mac_addr(net_device* dev, void* p) {
  const auto* addr = static_cast<const sockaddr*>(p);
  if (netif_running(dev)) return -16;
  const u8* a = reinterpret_cast<const u8*>(addr->sa_data);
  if (!is_valid_ether_addr(a)) return -99;
  std::memcpy(dev->dev_addr_storage, a, ETH_ALEN);
  return 0;
}

extern "C" int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -99; }

TAVIK_EXPORT(ether_setup);
TAVIK_EXPORT(eth_type_trans);
TAVIK_EXPORT(eth_mac_addr);
TAVIK_EXPORT(eth_validate_addr);
