// Ethernet helpers: device defaults, frame classification on receive and
// hardware-address checks.
#pragma once
#include "tavik/netdev.h"
#include "tavik/types.h"

#define ETHER_ADDR_SIZE 6
#define ETHER_HEADER_SIZE 14
#define ETHER_MIN_FRAME 60        // shortest frame without the CRC
#define ETHER_MTU 1500
// Header plus largest payload, 14 + 1500; like the minimum above, it leaves out the CRC.
#define ETHER_MAX_FRAME 1514
#define ETHER_PROTO_RAW_802_3 0x0001
#define ETHER_PROTO_802_2 0x0004
// A type/length field below this value (1536) holds a length, not a protocol number; the largest
// payload, 1500, stays below it.
#define ETHER_TYPE_MIN 0x0600
#define LINK_TYPE_ETHER 1

struct sockaddr {
  u16 sa_family;
  char sa_data[14];
};

static inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
static inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
// Broadcast needs no test of its own: its first byte, 0xff, has the low bit set, so the multicast
// test already rejects it.
static inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }

extern "C" {
void ether_setup(struct netdev_record* dev);
u16 eth_type_trans(struct socket_buffer* skb, struct netdev_record* dev);
int eth_mac_addr(struct netdev_record* dev, void* sockaddr);
int eth_validate_addr(struct netdev_record* dev);
}
