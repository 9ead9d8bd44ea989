// The initial RAM disk under UEFI: from a LoadFile2 publisher on the fixed
// vendor-media device path when there is one, else the files that
// "initrd=" names in the load options, concatenated. It is measured into
// PCR 9 and described to the kernel in a configuration table.
#include "efistub/initrd.h"

#include "boot/little_endian.h"
#include "efistub/firmware.h"
#include "efistub/initrd_names.h"
#include "efistub/load_options.h"
#include "efistub/measurement.h"
#include "efistub/memory_map.h"
#include "efistub/message.h"
#include "efistub/stub_options.h"
#include "lib/lib.h"

namespace boot {

void *devpath_from_text_cached;

namespace {

// The vendor-media node of TAVIK_EFI_INITRD_MEDIA_GUID and the end node.
constexpr u8 initrd_device_path[24] = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};

constexpr efi_char16 initrd_option[] = u"initrd=";
constexpr u64 read_chunk = 1 << 20;

// EFI_FILE_INFO with room for a 255-unit name; the name to open is built in
// its name field before GetInfo overwrites the record.
struct alignas(8) file_info_record {
  u8 bytes[sizeof(efi_file_info) + 2 * file_name_units];
  efi_char16 *name() { return reinterpret_cast<efi_char16 *>(bytes + sizeof(efi_file_info)); }
  u64 file_size() const { return load_le<u64>(bytes + offsetof(efi_file_info, FileSize)); }
};
static_assert(sizeof(file_info_record) == 592);

// The root directory of the volume the name selects: a name that is a
// device-path text naming a file system selects that volume (and the name
// becomes the path within it); any other name, or a firmware that cannot
// read device-path texts, uses the volume the image came from.
efi_status open_volume_for(const void *image, efi_char16 *name, void **root) {
  efi_status status = EFI_UNSUPPORTED;
  if (!devpath_from_text_cached) firmware::locate_protocol(device_path_from_text_protocol_guid, &devpath_from_text_cached);
  if (devpath_from_text_cached) {
    const void *path = firmware::device_path_from_text(devpath_from_text_cached, name);
    const void *rest = path;
    efi_handle handle = nullptr;
    void *file_system = nullptr;
    status = EFI_NOT_FOUND;
    if (path && !efi_error(firmware::locate_device_path(simple_file_system_protocol_guid, &rest, &handle)) &&
        !efi_error(firmware::handle_protocol(handle, simple_file_system_protocol_guid, &file_system))) {
      u8 type, subtype;
      status = file_path_node_name(rest, name, &type, &subtype);
      if (status == EFI_LOAD_ERROR && (type != MEDIA_DEVICE_PATH || subtype != MEDIA_FILEPATH_DP))
        stub_message(STUB_LEVEL_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", type, subtype);
      if (!efi_error(status)) {
        status = firmware::open_volume(file_system, root);
        if (efi_error(status)) stub_message(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
      }
    }
    if (path) firmware::free_pool(const_cast<void *>(path));
  }
  if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;

  void *file_system = nullptr;
  status = firmware::handle_protocol(firmware::loaded_image_device(image), simple_file_system_protocol_guid,
                                     &file_system);
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = firmware::open_volume(file_system, root);
  if (efi_error(status)) stub_message(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// The bytes loaded so far, in pages that have room for `room` bytes.
struct load_buffer {
  u64 address, loaded, room;
};

// A new buffer with room for total bytes, into which the bytes loaded so
// far move: below the soft limit where it can be, else below the hard one.
efi_status grow_buffer(load_buffer *buffer, u64 total, u64 soft_limit, u64 hard_limit) {
  u64 address = 0;
  efi_status status = EFI_OUT_OF_RESOURCES;
  if (soft_limit < hard_limit) status = alloc_pages_below(total, &address, soft_limit);
  if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(total, &address, hard_limit);
  if (efi_error(status)) return status;
  if (buffer->room) {
    memcpy(reinterpret_cast<void *>(address), reinterpret_cast<const void *>(buffer->address), buffer->loaded);
    free_pages_range(buffer->room, buffer->address);
  }
  buffer->address = address;
  buffer->room = total;
  return EFI_SUCCESS;
}

// Reads the file whole into place, in pieces of at most one chunk.
efi_status read_whole(void *file, u8 *into, u64 size) {
  u64 chunk = stub_nochunk ? size : read_chunk;
  while (size) {
    u64 asked = size < chunk ? size : chunk, got = asked;
    efi_status status = firmware::file_read(file, &got, into);
    if (efi_error(status)) return status;
    // No progress before the file's end would loop for ever.
    if (!got || got > asked) return EFI_DEVICE_ERROR;
    into += got;
    size -= got;
  }
  return EFI_SUCCESS;
}

// One named file appended to the buffer.
efi_status load_one_file(const void *image, file_info_record *record, load_buffer *buffer, u64 soft_limit,
                         u64 hard_limit, bool *no_room) {
  efi_char16 *name = record->name();
  void *root = nullptr, *file = nullptr;
  efi_status status = open_volume_for(image, name, &root);
  if (efi_error(status)) return status;
  for (efi_char16 *c = name; *c; c++)
    if (*c == u'/') *c = u'\\';
  status = firmware::file_open(root, &file, name);
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", name);
    firmware::file_close(root);
    return status;
  }
  u64 info_size = sizeof *record;
  status = firmware::file_info(file, &info_size, record);
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to get file info\n");
  } else {
    u64 size = record->file_size();
    u64 new_total = buffer->loaded + size;
    if (new_total < buffer->loaded || new_total > hard_limit)
      status = EFI_OUT_OF_RESOURCES;
    else if (pages_of(new_total) > pages_of(buffer->loaded))
      status = grow_buffer(buffer, new_total, soft_limit, hard_limit);
    if (status == EFI_OUT_OF_RESOURCES && no_room) {
      *no_room = true;
    } else if (efi_error(status)) {
      stub_message(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
    } else {
      status = read_whole(file, reinterpret_cast<u8 *>(buffer->address) + buffer->loaded, size);
      if (efi_error(status))
        stub_message(STUB_LEVEL_ERROR "ERROR: Failed to read file\n");
      else
        buffer->loaded = new_total;
    }
  }
  firmware::file_close(file);
  firmware::file_close(root);
  return status;
}

efi_status initrd_failed(efi_status status) {
  stub_message(STUB_LEVEL_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

efi_status load_option_files(const void *image, const efi_char16 *option, u32 option_bytes, u64 soft_limit,
                             u64 hard_limit, u64 *load_address, u64 *load_size, bool *no_room) {
  if (!load_address || !load_size) return EFI_INVALID_PARAMETER;
  firmware::load_options lo = firmware::loaded_image_options(image);
  const void *options = lo.address;
  u32 options_bytes = lo.bytes;
  load_option_workaround(&options, &options_bytes);
  u64 count = options && options_bytes > 1 ? options_bytes / 2 : 0;
  // Firmware and shells count the text's terminating 0 in the size. The text
  // ends before it: an "initrd=" that only the terminator follows is the
  // options' last word and names no file (read as a name it would be "",
  // which no volume opens, and the boot would fail).
  const efi_char16 *units = static_cast<const efi_char16 *>(options);
  while (count && units[count - 1] == 0) count--;

  file_info_record record;
  load_buffer buffer{};
  u64 at = 0;
  while (next_option_file(units, count, &at, option, option_bytes / 2, record.name())) {
    efi_status status = load_one_file(image, &record, &buffer, soft_limit, hard_limit, no_room);
    if (efi_error(status)) {
      free_pages_range(buffer.room, buffer.address);
      return status;
    }
  }
  *load_address = buffer.address;
  *load_size = buffer.loaded;
  return buffer.loaded ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status initrd_load_pages(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_pages *pages) {
  *pages = {};
  if (stub_noinitrd) return EFI_SUCCESS;

  const void *path = initrd_device_path;
  efi_handle handle = nullptr;
  void *load_file2 = nullptr;
  efi_status status = firmware::locate_device_path(load_file2_protocol_guid, &path, &handle);
  if (!efi_error(status)) status = firmware::handle_protocol(handle, load_file2_protocol_guid, &load_file2);
  if (!efi_error(status)) {
    pages->source = initrd_pages::load_file2;
    u64 base = 0, size = 0;
    if (firmware::load_file2(load_file2, path, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return initrd_failed(EFI_LOAD_ERROR);
    status = alloc_pages_below(size, &base, hard_limit);
    pages->no_room = status == EFI_OUT_OF_RESOURCES;
    if (pages->no_room) return status;
    if (efi_error(status)) return initrd_failed(status);
    u64 loaded = size;
    if (efi_error(firmware::load_file2(load_file2, path, &loaded, reinterpret_cast<void *>(base))) ||
        loaded > size) {
      free_pages_range(size, base);
      return initrd_failed(EFI_LOAD_ERROR);
    }
    pages->base = base;
    pages->size = size;
    return EFI_SUCCESS;
  }
  if (status != EFI_NOT_FOUND) return initrd_failed(status);
  if (!loaded_image) return EFI_SUCCESS;
  status = load_option_files(loaded_image, initrd_option, sizeof initrd_option - 2, soft_limit, hard_limit,
                             &pages->base, &pages->size, &pages->no_room);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
  pages->source = initrd_pages::files;
  return efi_error(status) && !pages->no_room ? initrd_failed(status) : status;
}

void initrd_report_no_room(const initrd_pages &pages) {
  if (pages.source == initrd_pages::files)
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
  initrd_failed(EFI_OUT_OF_RESOURCES);
}

efi_status initrd_publish(const initrd_pages &pages, initrd_table **out) {
  if (pages.source == initrd_pages::load_file2)
    stub_message(STUB_LEVEL_INFO "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n");
  else
    stub_message(STUB_LEVEL_INFO "Loaded initrd from command line option\n");
  if (pages.size && measure_tagged_blob(pages.base, pages.size, MEASURE_INITRD) == EFI_SUCCESS)
    stub_message(STUB_LEVEL_INFO "Measured initrd data into PCR 9\n");
  initrd_table *table = nullptr;
  efi_status status = firmware::allocate_pool(EfiLoaderData, sizeof *table, reinterpret_cast<void **>(&table));
  if (!efi_error(status)) {
    table->base = pages.base;
    table->size = pages.size;
    status = firmware::install_configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID, table);
    if (efi_error(status)) firmware::free_pool(table);
  }
  if (efi_error(status)) {
    free_pages_range(pages.size, pages.base);
    return initrd_failed(status);
  }
  if (out) *out = table;
  return EFI_SUCCESS;
}

efi_status load_initrd(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_table **out) {
  initrd_pages pages;
  efi_status status = initrd_load_pages(loaded_image, soft_limit, hard_limit, &pages);
  if (pages.no_room) initrd_report_no_room(pages);
  if (efi_error(status) || pages.source == initrd_pages::none) return status;
  return initrd_publish(pages, out);
}

}  // namespace boot
