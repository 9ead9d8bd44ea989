// The boot image's one formatted-print routine.
#pragma once
#include "boot/types.h"

namespace boot {

int stub_vsnprintf(char *buffer, u64 size, const char *format, va_list args);
int stub_snprintf(char *buffer, u64 size, const char *format, ...);

}  // namespace boot
