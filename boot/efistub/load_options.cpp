// Load options are UTF-16 text that firmware, a boot manager or a user typed;
// they are read only within the size the firmware reports, whether or not
// they end in a 0 unit or hold an odd number of bytes.
#include "efistub/load_options.h"

#include "boot/little_endian.h"
#include "efistub/firmware.h"
#include "efistub/measurement.h"
#include "efistub/message.h"
#include "lib/cmdline.h"
#include "lib/formatter.h"

namespace boot {

namespace {

// LOAD_OPTION_ACTIVE, LOAD_OPTION_HIDDEN and the category field.
constexpr u32 load_option_known_attributes = 0x1 | 0x8 | 0x1f00;
// Attributes (u32) and FilePathListLength (u16) precede the Description.
constexpr u32 load_option_description = 6;

bool is_high_surrogate(u16 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(u16 c) { return c >= 0xdc00 && c <= 0xdfff; }

}  // namespace

load_option_warnings load_option_warned;

void load_option_workaround(const void **options, u32 *size) {
  const u8 *p = static_cast<const u8 *>(*options);
  u32 n = *size;
  if (!p || n <= 5) return;
  if (load_le<u32>(p) & ~load_option_known_attributes) return;
  u16 path_list_bytes = load_le<u16>(p + 4);

  u32 at = load_option_description;
  for (;;) {
    if (n - at < 2) return;
    u16 unit = load_le<u16>(p + at);
    at += 2;
    if (!unit) break;
  }
  u32 path_start = at;
  for (;;) {
    if (n - at < 4) return;
    u8 type = p[at], subtype = p[at + 1];
    u16 length = load_le<u16>(p + at + 2);
    if (length < 4 || length > n - at) return;
    at += length;
    if ((type & 0x7f) == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
  }
  if (at - path_start != path_list_bytes) return;

  if (!load_option_warned.descriptor) {
    load_option_warned.descriptor = true;
    stub_message(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!load_option_warned.optional_data) {
    load_option_warned.optional_data = true;
    stub_message(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *options = n - at ? p + at : nullptr;
  *size = n - at;
}

u64 load_options_to_cmdline(const void *loaded_image) {
  firmware::load_options given = firmware::loaded_image_options(loaded_image);
  const void *options = given.address;
  u32 size = given.bytes;
  if (size) measure_tagged_blob((u64)options, size, MEASURE_LOAD_OPTIONS);
  load_option_workaround(&options, &size);

  // The UTF-8 length, up to a 0 unit or a line feed; over the limit, the
  // line is cut at the last whitespace outside double quotes.
  const u8 *units = static_cast<const u8 *>(options);
  u32 count = options ? size / 2 : 0;
  u32 length = 0, cut = 0;
  bool quoted = false;
  for (u32 i = 0; i < count; i++) {
    u16 c = load_le<u16>(units + 2 * i);
    if (!c || c == '\n') break;
    if (c < 0x80) {
      if (c == '"') quoted = !quoted;
      else if (!quoted && is_space_class((u8)c)) cut = length;
      length += 1;
    } else if (c < 0x800) {
      length += 2;
    } else if (is_high_surrogate(c) && i + 1 == count) {
      // a half character at the very end is left out
    } else if (is_high_surrogate(c) && is_low_surrogate(load_le<u16>(units + 2 * (i + 1)))) {
      length += 4;
      i++;
    } else {
      length += 3;
    }
    if (length > stub_cmdline_max) {
      stub_message(STUB_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      length = cut;
      break;
    }
  }

  char *cmdline = nullptr;
  if (efi_error(firmware::allocate_pool(EfiLoaderData, length + 1, (void **)&cmdline))) return 0;
  stub_snprintf(cmdline, length + 1, "%.*ls", length, options);
  return (u64)cmdline;
}

}  // namespace boot
