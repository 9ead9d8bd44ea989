// The kernel's initial RAM disk under UEFI: loaded by the stub and described
// to the kernel in a configuration table.
#pragma once
#include "boot/efi.h"

namespace boot {

// The configuration table that tells the kernel where its RAM disk lies.
struct initrd_table {
  u64 base;
  u64 size;
};

// Loads the RAM disk (from a LoadFile2 provider, else the "initrd=" files of
// the load options, when the loaded image is given). On success *table is
// the installed table, or stays as the caller preset it when there is none.
efi_status load_initrd(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_table **table);

}  // namespace boot
