// Device information queries (the host's ethtool interface).
#pragma once
#include "tavik/types.h"

struct netdev_record;

// Time-stamping capabilities of a device.
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x02u
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x08u
#define SOF_TIMESTAMPING_SOFTWARE 0x10u

struct kernel_ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;  // SOF_TIMESTAMPING_*
  int phc_index;        // -1: no hardware clock
  u32 tx_types;
  u32 rx_filters;
};

struct ethtool_callbacks {
  u32 (*on_get_link)(struct netdev_record* dev);
  int (*on_timestamp_info)(struct netdev_record* dev, struct kernel_ethtool_ts_info* info);
};

extern "C" {
// Software time stamps only: what every device can offer.
int ethtool_op_get_ts_info(struct netdev_record* dev, struct kernel_ethtool_ts_info* info);
}
