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

// The RAM disk in its own pages, not yet measured nor described.
struct initrd_pages {
  enum source_t : u8 { none, load_file2, files } source;  // none: no RAM disk
  bool no_room;  // the pages could not be had for lack of memory
  u64 base, size;
};

// load_initrd in two halves, for a caller that can make room and try again.
// The first loads the bytes and reports its failures, save a lack of room:
// then it returns EFI_OUT_OF_RESOURCES with no_room set, without a word,
// and the caller reports it (initrd_report_no_room) unless a second try
// finds room. The second tells where the RAM disk came from, measures it and
// installs its table; on failure it frees the pages.
efi_status initrd_load_pages(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_pages *pages);
void initrd_report_no_room(const initrd_pages &pages);
efi_status initrd_publish(const initrd_pages &pages, initrd_table **table);

// Loads every file the option (UTF-16, its length in bytes) names in the
// load options and concatenates them in pages below the soft limit where
// they fit, else below the hard one: EFI_SUCCESS with the buffer and its
// size, EFI_NOT_READY when that size is 0, or the failure's status (with
// nothing left allocated). Given no_room, a lack of memory for the buffer
// sets it instead of being reported.
efi_status load_option_files(const void *loaded_image, const efi_char16 *option, u32 option_bytes, u64 soft_limit,
                             u64 hard_limit, u64 *load_address, u64 *load_size, bool *no_room = nullptr);

// The device-path-from-text protocol, found once and kept for later files.
extern void *devpath_from_text_cached;

}  // namespace boot
