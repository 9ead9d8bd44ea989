// The user side of the Quelmo framework stand-in: what its configuration and
// instruction interface would do for a program, as plain calls that the
// tests and the front end find by name in the loaded `quelmo` module.
#pragma once
#include "tavik/quelmo/quelmodev.h"

extern "C" {
// A device with its class device named "quelmo<minor>".
struct quelmo_device* quelmo_device_create(void);
// Detaches the device if a driver is bound, then frees it.
void quelmo_device_destroy(struct quelmo_device* dev);
// Binds the driver named by the configuration's board name and calls its
// attach. A failed attach leaves the driver bound, with whatever the driver
// set up, until quelmo_device_detach.
int quelmo_device_attach(struct quelmo_device* dev, const struct quelmo_devconfig* config);
// Calls the driver's detach, then frees the subdevices and their private data.
void quelmo_device_detach(struct quelmo_device* dev);
// Digital I/O on subdevice `index`: sets the output channels in `mask` to
// `bits`, then reads every channel into *state.
int quelmo_dio_bits(struct quelmo_device* dev, int index, unsigned int mask, unsigned int bits, unsigned int* state);
// Makes channel `chan` (and the channels grouped with it) an input or output.
int quelmo_dio_config(struct quelmo_device* dev, int index, unsigned int chan, int direction);
}

// Function types, for callers that look the exports up by name.
using quelmo_device_create_fn = decltype(&quelmo_device_create);
using quelmo_device_destroy_fn = decltype(&quelmo_device_destroy);
using quelmo_device_attach_fn = decltype(&quelmo_device_attach);
using quelmo_device_detach_fn = decltype(&quelmo_device_detach);
using quelmo_dio_bits_fn = decltype(&quelmo_dio_bits);
using quelmo_dio_config_fn = decltype(&quelmo_dio_config);
