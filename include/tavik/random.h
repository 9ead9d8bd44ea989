// Random bytes from the host.
#pragma once
#include "tavik/types.h"

extern "C" {
void get_random_bytes(void* buf, size_t len);
}
