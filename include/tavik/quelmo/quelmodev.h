// The Quelmo measurement-and-control framework as its drivers see it: the
// driver record a driver registers, the device the framework attaches with a
// configuration, and the subdevices (one function block of a board each).
// The framework itself is an outside module (`quelmo`).
#pragma once
#include "tavik/types.h"

struct device;
struct module_record;

#define QUELMO_NDEVCONFOPTS 32
#define QUELMO_BOARD_NAME_LEN 20

// What the user asked to attach: a board (driver) name and the driver's options.
struct quelmo_devconfig {
  char board_name[QUELMO_BOARD_NAME_LEN];
  int options[QUELMO_NDEVCONFOPTS];
};

struct quelmo_device;
struct quelmo_subdevice;

// Subdevice types; 0 marks a subdevice that nothing set up.
#define QUELMO_SUBD_UNUSED 0
#define QUELMO_SUBD_DIO 5

#define QUELMO_SDF_READABLE 0x00010000
#define QUELMO_SDF_WRITABLE 0x00020000

#define QUELMO_INPUT 0
#define QUELMO_OUTPUT 1

typedef int (*quelmo_bits_fn)(struct quelmo_device* dev, struct quelmo_subdevice* s, unsigned int mask,
                              unsigned int* bits);
typedef int (*quelmo_config_fn)(struct quelmo_device* dev, struct quelmo_subdevice* s, unsigned int chan,
                                int direction);

struct quelmo_subdevice {
  struct quelmo_device* device;
  int index;
  int type;
  int n_chan;
  int subdev_flags;
  unsigned int maxdata;
  unsigned int state;    // output levels of a digital subdevice, one bit per channel
  unsigned int io_bits;  // 1: the channel is an output
  void* private_data;    // the subdevice support's; freed by the framework
  quelmo_bits_fn insn_bits;
  quelmo_config_fn insn_config;
  u8 framework_private[224 - 64];
};
static_assert(sizeof(struct quelmo_subdevice) == 224, "quelmo_subdevice layout");

struct quelmo_driver_record {
  struct quelmo_driver_record* next;  // the framework's
  const char* driver_name;
  struct module_record* owner_module;
  int (*on_attach)(struct quelmo_device* dev, struct quelmo_devconfig* config);
  void (*on_detach)(struct quelmo_device* dev);
  void* framework_private[3];
};

struct quelmo_device {
  struct device* class_dev;  // named after the device; drivers print through it
  const struct quelmo_driver_record* driver;
  const char* board_name;
  int attached;
  int n_subdevices;
  struct quelmo_subdevice* subdevices;
};

extern "C" {
int quelmo_driver_register(struct quelmo_driver_record* driver);
void quelmo_driver_unregister(struct quelmo_driver_record* driver);
// n zeroed subdevices (type QUELMO_SUBD_UNUSED), or a negative error.
int quelmo_alloc_subdevices(struct quelmo_device* dev, int n_subdevices);
// Checks [start, start + len) against the bounds, then reserves it for the
// device in the I/O port tree: 0, or a negative error with nothing reserved.
int __quelmo_check_request_region(struct quelmo_device* dev, unsigned long start, unsigned long len,
                                  unsigned long minstart, unsigned long maxend, unsigned long minlen);
}
