// What the tests tell the kernel besides the command line: named files of
// QEMU's firmware configuration device (QEMU's -fw_cfg name=...,string=...).
// The boot roads' loaders and firmware never touch these names, so a value
// read here is the test's, whatever road the boot took.
#pragma once
#include "boot/types.h"

namespace testkernel {

// The device's two ports: the 16-bit selector, and the data port that hands
// out the selected item's bytes one at a time.
struct fw_cfg_ports {
  void (*select)(boot::u16 item);
  boot::u8 (*next_byte)();
};

// The machine's own ports (0x510 and 0x511).
extern const fw_cfg_ports fw_cfg_machine;

// File selectors are 14-bit item numbers from 0x20 on (the selector's top
// two bits are flags): a directory that counts more files than that is not
// the device's, and is not walked.
constexpr boot::u32 FW_CFG_FILES_MAX = 0x4000 - 0x20;

// The file's bytes up to size - 1, NUL-terminated; false when the machine
// has no such device, no such file, or a directory counting more than
// FW_CFG_FILES_MAX files.
bool fw_cfg_read_file(const fw_cfg_ports &ports, const char *name, char *buffer, boot::u32 size);
inline bool fw_cfg_read_file(const char *name, char *buffer, boot::u32 size) {
  return fw_cfg_read_file(fw_cfg_machine, name, buffer, size);
}

}  // namespace testkernel
