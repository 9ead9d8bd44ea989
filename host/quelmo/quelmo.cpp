// Stand-in for the Quelmo framework core: the driver registry, devices
// attached from a configuration, subdevice allocation, region checks over
// the host's I/O port tree, and the user side in quelmo_user.h.
#include "quelmo_user.h"
#include "tavik/device.h"
#include "tavik/errno.h"
#include "tavik/export.h"
#include "tavik/ioport.h"
#include "tavik/module.h"
#include "tavik/printk.h"
#include "tavik/kmalloc.h"

extern "C" {

// A faulty framework that grants more subdevices than a driver asks for.
static int extra_subdevices asm("extra_subdevices") = 0;
TAVIK_PARAM_INT(extra_subdevices, 0, "Subdevices granted beyond those asked for");

// The class device and its name live inside the slot, so the pointers to them in dev and class_dev
// hold until the slot is freed.
struct quelmo_device_slot {
  struct quelmo_device dev;  // first: the device's address is the slot's
  struct device class_dev;
  char name[16];
  struct quelmo_device_slot* next;
};

// The list runs through the drivers' own records, so a record must stay in memory until it is
// unregistered.
static struct quelmo_driver_record* drivers asm("drivers");
static struct quelmo_device_slot* devices asm("devices");
static unsigned next_minor asm("next_minor");

static bool same_name(const char* a, const char* b, unsigned limit) {
  for (unsigned i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return b[limit] == 0;
}

int quelmo_driver_register(struct quelmo_driver_record* driver) {
  if (!driver->driver_name || !driver->on_attach) return -EINVAL;
  // Attach finds a driver by name, so a name may be in the list just once. The limit of ~0u lets
  // the terminator end the comparison.
  for (auto* d = drivers; d; d = d->next)
    if (d == driver || same_name(d->driver_name, driver->driver_name, ~0u)) return -EBUSY;
  driver->next = drivers;
  drivers = driver;
  return 0;
}
TAVIK_PUBLISH(quelmo_driver_register);

void quelmo_driver_unregister(struct quelmo_driver_record* driver) {
  // Detaching leaves the slot in the list, so the walk can go on, and the device can be attached
  // again later. Devices whose attach failed are still bound and are detached here too.
  for (auto* s = devices; s; s = s->next)
    if (s->dev.driver == driver) quelmo_device_detach(&s->dev);
  for (auto** link = &drivers; *link; link = &(*link)->next)
    if (*link == driver) {
      *link = driver->next;
      break;
    }
  driver->next = nullptr;
}
TAVIK_PUBLISH(quelmo_driver_unregister);

// Refuses a second allocation until detach has cleared the first. The zeroed array gives each
// subdevice a null private_data, which detach can pass to kfree. With 2 asked for and
// extra_subdevices at 1, n_subdevices becomes 3.
int quelmo_alloc_subdevices(struct quelmo_device* dev, int n_subdevices) {
  if (n_subdevices < 1 || dev->subdevices) return -EINVAL;
  int n = n_subdevices + (extra_subdevices > 0 ? extra_subdevices : 0);
  auto* s = static_cast<quelmo_subdevice*>(kzalloc(sizeof(quelmo_subdevice) * n, ALLOC_MAY_SLEEP));
  if (!s) return -ENOMEM;
  for (int i = 0; i < n; ++i) {
    s[i].device = dev;
    s[i].index = i;
  }
  dev->subdevices = s;
  dev->n_subdevices = n;
  return 0;
}
TAVIK_PUBLISH(quelmo_alloc_subdevices);

int __quelmo_check_request_region(struct quelmo_device* dev, unsigned long start, unsigned long len,
                                  unsigned long minstart, unsigned long maxend, unsigned long minlen) {
  // 64-bit sums: a base just below 4 GiB must not wrap round to a small end.
  unsigned long end = start + len - 1;
  // The end is the last port, not one past it: base 0xfffc with length 4 ends at 0xffff and passes
  // a maxend of 0xffff, while base 0xfffd fails.
  if (len < minlen || len == 0 || start < minstart || end < start || end > maxend) {
    print_device_warning(dev->class_dev, "invalid I/O region %#lx+%#lx\n", start, len);
    return -EINVAL;
  }
  // The reservation is not recorded in the device, so detaching frees it only if the driver's
  // on_detach does.
  if (!request_region(start, len, dev->board_name)) {
    print_device_warning(dev->class_dev, "I/O port conflict (%#lx,%lu)\n", start, len);
    return -EIO;
  }
  return 0;
}
TAVIK_PUBLISH(__quelmo_check_request_region);

struct quelmo_device* quelmo_device_create(void) {
  auto* s = static_cast<quelmo_device_slot*>(kzalloc(sizeof(quelmo_device_slot), ALLOC_MAY_SLEEP));
  if (!s) return nullptr;
  // "quelmo" and the minor in decimal.
  const char prefix[] = "quelmo";
  unsigned at = 0;
  for (; prefix[at]; ++at) s->name[at] = prefix[at];
  char digits[10];
  unsigned nd = 0, minor = next_minor++;
  // Digits come out lowest first and are copied back in reverse: minor 12 is stored as 2, 1 and
  // written as 12. The do loop gives minor 0 its one digit.
  do digits[nd++] = static_cast<char>('0' + minor % 10);
  while ((minor /= 10) != 0);
  while (nd) s->name[at++] = digits[--nd];
  s->class_dev.name = s->name;
  s->dev.class_dev = &s->class_dev;
  s->next = devices;
  devices = s;
  return &s->dev;
}
TAVIK_PUBLISH(quelmo_device_create);

// Detach comes first because the driver's on_detach still uses the device.
void quelmo_device_destroy(struct quelmo_device* dev) {
  quelmo_device_detach(dev);
  for (auto** link = &devices; *link; link = &(*link)->next)
    if (&(*link)->dev == dev) {
      auto* s = *link;
      *link = s->next;
      kfree(s);
      return;
    }
}
TAVIK_PUBLISH(quelmo_device_destroy);

int quelmo_device_attach(struct quelmo_device* dev, const struct quelmo_devconfig* config) {
  if (dev->driver) return -EBUSY;
  quelmo_driver_record* driver = drivers;
  while (driver && !same_name(driver->driver_name, config->board_name, QUELMO_BOARD_NAME_LEN)) driver = driver->next;
  if (!driver) {
    print_device_warning(dev->class_dev, "no driver for board\n");
    return -ENODEV;
  }
  // Both fields are set before on_attach, since the region check it may call reserves ports under
  // board_name. They stay set on failure, so a later detach lets the driver undo a partial set-up.
  dev->driver = driver;
  dev->board_name = driver->driver_name;
  // The driver gets its own copy; what it does to it stays with it.
  quelmo_devconfig copy = *config;
  int err = driver->on_attach(dev, &copy);
  dev->attached = err == 0;
  return err;
}
TAVIK_PUBLISH(quelmo_device_attach);

void quelmo_device_detach(struct quelmo_device* dev) {
  if (!dev->driver) return;
  // The driver's callback runs while the subdevices and their private data still exist. Private
  // data it frees itself must be set to null there, or the loop below frees it again.
  if (dev->driver->on_detach) dev->driver->on_detach(dev);
  for (int i = 0; i < dev->n_subdevices; ++i) kfree(dev->subdevices[i].private_data);
  kfree(dev->subdevices);
  dev->subdevices = nullptr;
  dev->n_subdevices = 0;
  dev->driver = nullptr;
  dev->board_name = nullptr;
  dev->attached = 0;
}
TAVIK_PUBLISH(quelmo_device_detach);

static struct quelmo_subdevice* dio_subdevice(struct quelmo_device* dev, int index) {
  // A failed attach can leave subdevices behind; the attached flag keeps them out of reach.
  if (!dev->attached || index < 0 || index >= dev->n_subdevices) return nullptr;
  quelmo_subdevice* s = &dev->subdevices[index];
  return s->type == QUELMO_SUBD_DIO ? s : nullptr;
}

int quelmo_dio_bits(struct quelmo_device* dev, int index, unsigned int mask, unsigned int bits, unsigned int* state) {
  quelmo_subdevice* s = dio_subdevice(dev, index);
  // The type alone is not enough: the 8255 set-up sets it before an allocation that can fail,
  // leaving the handlers null.
  if (!s || !s->insn_bits) return -EINVAL;
  // One variable carries the outputs in and the reading back, so *state changes only on success.
  // For an 8255, mask 0x0000ff with bits 0x12345a writes 0x5a to port A alone, then reads all
  // three ports.
  unsigned int data = bits;
  int err = s->insn_bits(dev, s, mask, &data);
  if (err == 0) *state = data;
  return err;
}
TAVIK_PUBLISH(quelmo_dio_bits);

int quelmo_dio_config(struct quelmo_device* dev, int index, unsigned int chan, int direction) {
  quelmo_subdevice* s = dio_subdevice(dev, index);
  // Channels count from 0, so with 24 of them 23 passes and 24 is refused.
  if (!s || !s->insn_config || chan >= static_cast<unsigned>(s->n_chan)) return -EINVAL;
  return s->insn_config(dev, s, chan, direction);
}
TAVIK_PUBLISH(quelmo_dio_config);

// Each pass destroys the head of the list, which unlinks it, so the loop ends when no device is
// left.
static void TAVIK_EXIT_TEXT quelmo_exit(void) {
  while (devices) quelmo_device_destroy(&devices->dev);
}
}

TAVIK_UNLOAD_ENTRY(quelmo_exit);
TAVIK_DESCRIPTION("Quelmo framework core (test stand-in)");
