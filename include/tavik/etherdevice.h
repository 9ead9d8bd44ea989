// Ethernet helpers: device defaults, frame classification on receive and
// hardware-address checks.
#pragma once
#include "tavik/netdevice.h"
#include "tavik/types.h"

#define ETH_ALEN 6
#define ETH_HLEN 14
// The header takes 14 of these bytes, so a payload shorter than 46 has to be padded.
#define ETH_ZLEN 60        // shortest frame without the CRC
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_802_3_MIN 0x0600
#define ARPHRD_ETHER 1

struct sockaddr {
  u16 sa_family;
  char sa_data[14];
};

static inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
// The low bit of the first byte marks a group address, so broadcast, which starts with 0xff,
// counts as multicast too.
static inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
// A bit cleared in any byte is cleared in the AND, so only six 0xff bytes match.
static inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
static inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }

extern "C" {
void ether_setup(struct net_device* dev);
u16 eth_type_trans(struct sk_buff* skb, struct net_device* dev);
int eth_mac_addr(struct net_device* dev, void* sockaddr);
int eth_validate_addr(struct net_device* dev);
}
