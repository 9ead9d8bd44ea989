// The two walks over outside input that find initial-RAM-disk files: the
// "initrd=" names in the load options, and the name a device path's
// file-path node carries.
#pragma once
#include "boot/efi.h"

namespace boot {

// The name field of the file-information record: 255 units and the
// terminating 0.
constexpr u32 file_name_units = 256;

// From unit *at of the count units of options on, finds the next option
// name (units of it, none of them 0) that at least one unit follows, and
// copies the file name behind it (separators "/" and "\" before it dropped;
// at most 255 units, up to a 0, line feed or space, or the end) into name,
// terminated. *at then lies past the name's terminating unit. false when no
// further occurrence exists.
bool next_option_file(const efi_char16 *options, u64 count, u64 *at, const efi_char16 *option, u32 option_units,
                      efi_char16 *name);

// The name of a media file-path node, terminated, in name: EFI_SUCCESS, or
// EFI_LOAD_ERROR when the node is another kind (*type and *subtype tell
// which), shorter than its head, or carries a name that does not fit the
// field with its terminator.
efi_status file_path_node_name(const void *node, efi_char16 *name, u8 *type, u8 *subtype);

}  // namespace boot
