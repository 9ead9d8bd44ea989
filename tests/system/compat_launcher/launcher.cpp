// A 32-bit UEFI application that starts an x86-64 image at the 32-bit
// entry its compatibility record names, as a loader on 32-bit firmware
// would: no stock loader here does. It reads \bootimage from the volume it
// was itself loaded from, lays the PE image out in memory (headers and
// sections at their RVAs, the rest zeroed), finds the record in the .compat
// section (type 1, size 8, machine 0x14c, entry RVA) and calls that entry
// with its own image handle and the system table. The image so finds this
// application's load options (the command line) and the volume it came
// from (for initrd= files) through the handle's loaded-image protocol.
//
// Should the image return, the status is printed and handed back.
#include "boot/types.h"

namespace {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;
using status = u32;
using char16 = char16_t;

constexpr status SUCCESS = 0, LOAD_ERROR = 0x80000001, UNSUPPORTED = 0x80000003;

struct guid {
  u32 a;
  u16 b, c;
  u8 d[8];
};
constexpr guid loaded_image_guid{0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_system_guid{0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_info_guid{0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The 32-bit layouts of what this program uses (UEFI's IA-32 calling
// convention is the default one here).
struct text_output {
  void *reset;
  status (*output_string)(text_output *self, const char16 *text);
};
struct boot_services {
  u8 header[24];
  void *raise_tpl, *restore_tpl;
  status (*allocate_pages)(u32 type, u32 memory_type, u32 pages, u64 *address);
  void *free_pages, *get_memory_map;
  status (*allocate_pool)(u32 memory_type, u32 size, void **buffer);
  void *slots[10];
  status (*handle_protocol)(void *handle, const guid *protocol, void **interface);
};
static_assert(offsetof(boot_services, allocate_pages) == 0x20);
static_assert(offsetof(boot_services, allocate_pool) == 0x2c);
static_assert(offsetof(boot_services, handle_protocol) == 0x58);
struct system_table {
  u8 header[24];
  void *vendor;
  u32 revision;
  void *console_in_handle, *console_in, *console_out_handle;
  text_output *console_out;
  void *error_handle, *error_out, *runtime_services;
  boot_services *boot;
};
static_assert(offsetof(system_table, boot) == 0x3c);
struct loaded_image {
  u32 revision;
  void *parent, *system, *device;
};
struct file {
  u64 revision;
  status (*open)(file *self, file **out, const char16 *name, u64 mode, u64 attributes);
  status (*close)(file *self);
  void *remove;
  status (*read)(file *self, u32 *size, void *buffer);
  void *write, *get_position, *set_position;
  status (*get_info)(file *self, const guid *type, u32 *size, void *buffer);
};
static_assert(offsetof(file, get_info) == 0x24);
struct file_system {
  u64 revision;
  status (*open_volume)(file_system *self, file **root);
};

using image_entry = status (*)(void *handle, system_table *system);

system_table *st;

void print(const char *text) {
  char16 line[128];
  unsigned n = 0;
  for (; *text && n < 126; text++) {
    if (*text == '\n') line[n++] = u'\r';
    line[n++] = (char16)*text;
  }
  line[n] = 0;
  if (st->console_out) st->console_out->output_string(st->console_out, line);
}

void print_hex(const char *label, u32 value) {
  char text[12] = "0x";
  for (int shift = 28, n = 2; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(value >> shift) & 15];
  text[10] = '\n';
  print(label);
  print(text);
}

status fail(const char *why, status s) {
  print("compat launcher: ");
  print(why);
  print_hex(": ", s);
  return s;
}

u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 le32(const u8 *p) { return le16(p) | (u32)le16(p + 2) << 16; }

void copy(u8 *to, const u8 *from, u32 n) {
  for (u32 i = 0; i < n; i++) to[i] = from[i];
}
void zero(u8 *to, u32 n) {
  for (u32 i = 0; i < n; i++) to[i] = 0;
}

// The whole file \bootimage from the volume the launcher came from.
status read_image(void *self_handle, u8 **bytes, u32 *size) {
  boot_services *bs = st->boot;
  loaded_image *self = nullptr;
  file_system *volume = nullptr;
  file *root = nullptr, *f = nullptr;
  status s = bs->handle_protocol(self_handle, &loaded_image_guid, (void **)&self);
  if (s) return fail("no loaded-image protocol", s);
  s = bs->handle_protocol(self->device, &file_system_guid, (void **)&volume);
  if (s) return fail("no file system on our volume", s);
  s = volume->open_volume(volume, &root);
  if (s) return fail("cannot open our volume", s);
  s = root->open(root, &f, u"\\bootimage", 1, 0);
  if (s) return fail("no \\bootimage", s);
  alignas(8) u8 info[512];
  u32 info_size = sizeof info;
  s = f->get_info(f, &file_info_guid, &info_size, info);
  if (s) return fail("no file info", s);
  u64 file_size = le32(info + 8) | (u64)le32(info + 12) << 32;
  if (file_size > 0x10000000) return fail("\\bootimage is too large", LOAD_ERROR);
  *size = (u32)file_size;
  s = bs->allocate_pool(2 /* loader data */, *size, (void **)bytes);
  if (s) return fail("no memory for the file", s);
  for (u32 at = 0; at < *size;) {
    u32 chunk = *size - at;
    s = f->read(f, &chunk, *bytes + at);
    if (s || !chunk) return fail("cannot read \\bootimage", s ? s : LOAD_ERROR);
    at += chunk;
  }
  f->close(f);
  root->close(root);
  return SUCCESS;
}

}  // namespace

extern "C" __attribute__((section(".text.entry"))) status efi_main(void *handle, system_table *system) {
  st = system;
  u8 *file;
  u32 size;
  status s = read_image(handle, &file, &size);
  if (s) return s;

  // The PE32+ headers, checked before use.
  if (size < 0x40 || le16(file) != 0x5a4d) return fail("no MZ header", LOAD_ERROR);
  u32 pe = le32(file + 0x3c);
  if (pe > size - 24 || le32(file + pe) != 0x4550) return fail("no PE header", LOAD_ERROR);
  u16 sections = le16(file + pe + 6), optional_size = le16(file + pe + 20);
  const u8 *optional = file + pe + 24;
  u32 table = pe + 24 + optional_size;
  if (optional_size < 112 || le16(optional) != 0x20b || table + 40u * sections > size)
    return fail("not a PE32+ image", LOAD_ERROR);
  u32 image_size = le32(optional + 56), header_size = le32(optional + 60);
  if (le32(optional + 108) > 5 && optional_size >= 160 && le32(optional + 112 + 5 * 8 + 4))
    return fail("the image has base relocations, which this launcher does not apply", UNSUPPORTED);
  if (header_size > size || header_size > image_size) return fail("bad header size", LOAD_ERROR);

  // The image laid out at its RVAs, the rest zeroed.
  u64 base = 0;
  s = st->boot->allocate_pages(0 /* any */, 1 /* loader code */, (image_size + 0xfff) / 0x1000, &base);
  if (s) return fail("no memory for the image", s);
  u8 *image = (u8 *)(u32)base;
  zero(image, image_size);
  copy(image, file, header_size);
  u32 compat = 0, compat_size = 0;
  for (u16 i = 0; i < sections; i++) {
    const u8 *h = file + table + 40u * i;
    u32 virtual_size = le32(h + 8), rva = le32(h + 12), raw_size = le32(h + 16), raw = le32(h + 20);
    u32 n = raw_size < virtual_size ? raw_size : virtual_size;
    if (raw > size || n > size - raw || rva > image_size || n > image_size - rva)
      return fail("a section lies outside the file or the image", LOAD_ERROR);
    copy(image + rva, file + raw, n);
    const char name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
    bool is_compat = true;
    for (int k = 0; k < 8; k++) is_compat = is_compat && h[k] == (u8)name[k];
    if (is_compat) compat = rva, compat_size = n;
  }
  if (!compat) return fail("no .compat section", UNSUPPORTED);

  // The records: type, size, then the type's fields; type 0 ends them.
  u32 entry = 0;
  for (u32 at = 0; at + 2 <= compat_size;) {
    const u8 *r = image + compat + at;
    if (r[0] == 0 || r[1] < 2 || at + r[1] > compat_size) break;
    if (r[0] == 1 && r[1] >= 8 && le16(r + 2) == 0x014c) entry = le32(r + 4);
    at += r[1];
  }
  if (!entry || entry >= image_size) return fail("no 32-bit entry in the compatibility record", UNSUPPORTED);

  print_hex("compat launcher: starting the image's 32-bit entry at RVA ", entry);
  s = ((image_entry)(image + entry))(handle, st);
  return fail("the image returned", s);
}
