// Quelmo driver for boards that are nothing but 8255 chips at I/O port
// addresses: each configured base gets its 4-port range reserved and one
// digital-I/O subdevice set up on it by the framework's 8255 support.
#include "tavik/errno.h"
#include "tavik/ioport.h"
#include "tavik/module.h"
#include "tavik/printk.h"
#include "tavik/quelmo/8255.h"
#include "tavik/quelmo/quelmodev.h"

extern "C" {

static constexpr unsigned long chip_ports = 4;

static int dev_8255_attach(struct quelmo_device* dev, struct quelmo_devconfig* config) {
  // The bases are the leading non-zero options: port 0 cannot hold a board.
  int n = 0;
  while (n < QUELMO_NDEVCONFOPTS && config->options[n] != 0) ++n;
  if (n == 0) {
    print_device_warning(dev->class_dev, "no devices specified\n");
    return -EINVAL;
  }

  int err = quelmo_alloc_subdevices(dev, n);
  if (err) return err;

  // The subdevice count is the framework's; the options end at 32 whatever
  // it says, so a larger count leaves the extra subdevices unused.
  for (int j = 0; j < dev->n_subdevices && j < QUELMO_NDEVCONFOPTS; ++j) {
    unsigned long base = static_cast<u32>(config->options[j]);
    err = __quelmo_check_request_region(dev, base, chip_ports, 0, 0xffffffff, chip_ports);
    if (err) return err;
    quelmo_subdevice* s = &dev->subdevices[j];
    err = subdev_8255_io_init(dev, s, base);
    if (err) {
      // Detach releases only subdevices in use, so this range goes now.
      __release_region(&ioport_resource, base, chip_ports);
      s->type = QUELMO_SUBD_UNUSED;
      return err;
    }
  }
  return 0;
}

static void dev_8255_detach(struct quelmo_device* dev) {
  for (int i = 0; i < dev->n_subdevices; ++i) {
    quelmo_subdevice* s = &dev->subdevices[i];
    if (s->type != QUELMO_SUBD_UNUSED) __release_region(&ioport_resource, subdev_8255_regbase(s), chip_ports);
  }
}

static quelmo_driver_record dev_8255_driver asm("dev_8255_driver") = {
    .next = nullptr,
    .driver_name = "8255",
    .owner_module = &__this_module,
    .on_attach = dev_8255_attach,
    .on_detach = dev_8255_detach,
    .framework_private = {},
};

static int TAVIK_INIT_TEXT dev_8255_driver_init(void) { return quelmo_driver_register(&dev_8255_driver); }

static void TAVIK_EXIT_TEXT dev_8255_driver_exit(void) { quelmo_driver_unregister(&dev_8255_driver); }
}

TAVIK_LOAD_ENTRY(dev_8255_driver_init);
TAVIK_UNLOAD_ENTRY(dev_8255_driver_exit);
TAVIK_DESCRIPTION("Quelmo driver for standalone 8255 devices");
