// What the tests tell the kernel besides the command line: named files of
// QEMU's firmware configuration device (QEMU's -fw_cfg name=...,string=...).
// The boot roads' loaders and firmware never touch these names, so a value
// read here is the test's, whatever road the boot took.
#pragma once
#include "boot/types.h"

namespace testkernel {

// The file's bytes up to size - 1, NUL-terminated; false when the machine
// has no such device or no such file.
bool fw_cfg_read_file(const char *name, char *buffer, boot::u32 size);

}  // namespace testkernel
