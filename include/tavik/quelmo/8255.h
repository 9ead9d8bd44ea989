// The framework's 8255 digital-I/O support (outside module `quelmo_8255`):
// one 24-channel subdevice over the three ports of an 8255.
#pragma once
#include "tavik/quelmo/quelmodev.h"

extern "C" {
// Sets the subdevice up as an 8255 on port I/O at `regbase` and programs the
// chip (every port an input): 0, or a negative error.
int subdev_8255_io_init(struct quelmo_device* dev, struct quelmo_subdevice* s, unsigned long regbase);
// The base that subdev_8255_io_init recorded.
unsigned long subdev_8255_regbase(struct quelmo_subdevice* s);
}
