// The host's device record as far as the common services use it. Areas that
// need more of it (device classes, attribute files) append their fields.
#pragma once
#include "tavik/types.h"

struct device {
  const char* name;    // printed in front of _dev_* messages
  struct device* parent;
  void* driver_data;
};
