/*
 * Two independent scans over UTF-16 units each copy a file name into the caller's buffer of
 * file_name_units and terminate it on success. The option scan resumes from *at, so repeated calls
 * with one cursor yield successive names until it returns false.
 */
#include "efistub/initrd_names.h"

#include "boot/little_endian.h"

namespace boot {

bool next_option_file(const efi_char16 *options, u64 count, u64 *at, const efi_char16 *option, u32 option_units,
                      efi_char16 *name) {
  u64 i = *at;
  for (;; i++) {
    // Testing count first keeps the subtraction from wrapping. With count 10 and option_units 7
    // the last start tried is 2, leaving one unit behind the match.
    if (count < option_units + 1 || i > count - option_units - 1) {
      *at = count;
      return false;
    }
    u32 k = 0;
    while (k < option_units && options[i + k] == option[k]) k++;
    if (k == option_units) break;
  }
  i += option_units;
  while (i < count && (options[i] == u'/' || options[i] == u'\\')) i++;
  u32 n = 0;
  while (n < file_name_units - 1 && i < count && options[i] != 0 && options[i] != u'\n' && options[i] != u' ')
    name[n++] = options[i++];
  name[n] = 0;
  // A name ended by its terminating unit continues after that unit; one cut
  // at the field's length continues right behind the cut.
  if (n < file_name_units - 1 && i < count) i++;
  *at = i;
  return true;
}

efi_status file_path_node_name(const void *node, efi_char16 *name, u8 *type, u8 *subtype) {
  const u8 *p = static_cast<const u8 *>(node);
  *type = p[0];
  *subtype = p[1];
  if (*type != MEDIA_DEVICE_PATH || *subtype != MEDIA_FILEPATH_DP) return EFI_LOAD_ERROR;
  u16 length = load_le<u16>(p + 2);
  if (length < 4) return EFI_LOAD_ERROR;
  // An odd trailing byte is dropped: length 9 gives 2 units.
  u32 units = (length - 4u) / 2;
  u32 n = 0;
  while (n < units && n < file_name_units && load_le<u16>(p + 4 + 2 * n)) {
    name[n] = load_le<u16>(p + 4 + 2 * n);
    n++;
  }
  // No slot is left for the terminator, so name stays unterminated here.
  if (n == file_name_units) return EFI_LOAD_ERROR;
  name[n] = 0;
  return EFI_SUCCESS;
}

}  // namespace boot
