// Link kinds: a driver registers a kind by name, and the host's link
// interface creates and deletes devices of that kind, validating the
// caller's attributes with the kind's own check first. The routing-link
// lock serialises every change of the set of devices.
#pragma once
#include "tavik/types.h"

struct netdev_record;

// One attribute: total length (header included), type, then the payload.
struct link_attr {
  u16 attr_length;
  u16 attr_type;
};
#define LINK_ATTR_HEADER_SIZE 4

static inline void* link_attr_payload(const struct link_attr* a) { return (char*)a + LINK_ATTR_HEADER_SIZE; }
static inline int link_attr_payload_length(const struct link_attr* a) { return a->attr_length - LINK_ATTR_HEADER_SIZE; }

// Attribute types of a link request (index into the attribute table).
#define LINK_ATTR_UNSPEC 0
#define LINK_ATTR_ADDRESS 1  // the hardware address
#define LINK_ATTR_BROADCAST 2
#define LINK_ATTR_IFNAME 3  // the device name or a "%d" pattern
#define LINK_ATTR_MTU 4
#define LINK_ATTR_MAX 4

// Where a validation may leave its reason for the caller.
struct link_error_report {
  const char* msg;
  const struct link_attr* bad_attr;
};

struct link_kind_ops {
  const char* kind_name;
  size_t priv_size;   // private bytes of each device of the kind
  unsigned maxtype;   // highest kind-specific attribute type
  void (*on_setup)(struct netdev_record* dev);
  int (*on_validate)(struct link_attr* tb[], struct link_attr* data[], struct link_error_report* extack);
  void (*on_dellink)(struct netdev_record* dev);  // none: the host unregisters it
};

extern "C" {
int rtnl_link_register(struct link_kind_ops* ops);
// Deletes every device of the kind, then forgets the kind.
void rtnl_link_unregister(struct link_kind_ops* ops);
void rtnl_lock(void);
void rtnl_unlock(void);
}
