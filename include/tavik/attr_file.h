// Attribute files: records a module fills statically and the host turns
// into files of a device, text files through show/store and binary files
// through read/write at an offset.
#pragma once
#include "tavik/types.h"

typedef long ssize_t;
typedef s64 loff_t;

struct device;
struct file;
// The host hands a device's own record as its kobject (device_of_kobject).
struct kobject;

static inline struct device* device_of_kobject(struct kobject* kobj) { return (struct device*)kobj; }

// show: (device, attribute, page buffer) -> characters written or an error.
// store: (device, attribute, NUL-terminated input, length) -> length or an error.
struct dev_attr_record {
  const char* name;
  u16 mode;
  ssize_t (*show)(struct device* dev, struct dev_attr_record* attr, char* buf);
  ssize_t (*store)(struct device* dev, struct dev_attr_record* attr, const char* buf, size_t count);
};

// read/write: bytes moved at `off` or an error. `size` is the static size
// that the group's size routine may replace.
struct bin_attr_record {
  const char* name;
  u16 mode;
  size_t size;
  ssize_t (*read)(struct file* filp, struct kobject* kobj, const struct bin_attr_record* attr, char* buf,
                  loff_t off, size_t count);
  ssize_t (*write)(struct file* filp, struct kobject* kobj, const struct bin_attr_record* attr, char* buf,
                   loff_t off, size_t count);
};

// A group without a name puts its files straight into the device's folder.
// The lists end with a null entry.
struct attr_group_record {
  const char* name;
  size_t (*bin_size)(struct kobject* kobj, const struct bin_attr_record* attr, int index);
  struct dev_attr_record* const* attrs;
  const struct bin_attr_record* const* bin_attrs;
};

#define PAGE_SIZE 4096
