// Device classes and their class devices. A class device carries the files
// of every attribute group that the class lists for its devices.
#pragma once
#include "tavik/device.h"
#include "tavik/attr_file.h"

// ("class" is a keyword of the language the modules are written in.)
struct device_class {
  const char* name;
  const struct attr_group_record* const* class_dev_groups;  // set before devices exist
};

extern "C" {
// The class, or an error pointer (-17 when the name is taken).
struct device_class* class_create(const char* name);
void class_destroy(struct device_class* cls);
// The class device named by the format, or an error pointer (-17 when the
// name is taken in the class). `devt` identifies it to device_destroy.
struct device* device_create(struct device_class* cls, struct device* parent, u32 devt, void* drvdata,
                             const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// Removes the class device of `cls` numbered `devt` with its files, once no
// callback of its files runs any more.
void device_destroy(struct device_class* cls, u32 devt);
}

static inline void* device_driver_data(const struct device* dev) { return dev->driver_data; }
