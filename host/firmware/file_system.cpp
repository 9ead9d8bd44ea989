// The Simple File System protocol and the File protocol over a volume held
// in memory: OpenVolume gives the root directory, Open finds a file in it,
// GetInfo answers EFI_FILE_INFO, Read reads from the file's position.
#include "firmware/file_system.h"

#include <cstring>

#include "firmware/services.h"

namespace boot::host {

namespace {

// Answers file calls from data a test puts in a fake_volume. add_volume publishes the volume on a
// handle, OpenVolume yields a root handle, Open on the root yields file handles, and Read, GetInfo
// and Close work on those. Each interface block begins with its protocol table and carries the
// volume pointer behind it, so a service casts self back to find its owner. Position and open
// state live in the volume's handles vector. Services pass through enter before touching the
// volume, so a scripted fault leaves it unchanged.
struct volume_interface {
  efi_simple_file_system_protocol protocol;
  fake_volume *owner;
};

// Holds an index, not a pointer, because handles grows by push_back and may move its entries.
// Entries are never erased here, so an index stays good after a close.
struct file_interface {
  efi_file_protocol protocol;
  fake_volume *owner;
  u64 index;
};

constexpr u64 file_attribute_archive = 0x20, file_attribute_directory = 0x10;

// Null for a closed handle, which callers turn into EFI_INVALID_PARAMETER. The pointer is valid
// until the next handle is added to the volume.
fake_volume::open_file *handle_of(efi_file_protocol *self) {
  auto *f = reinterpret_cast<file_interface *>(self);
  auto &h = f->owner->handles.at(f->index);
  if (!h.open) {
    fake_firmware::current().problem("use of a closed file handle");
    return nullptr;
  }
  return &h;
}

// Folds ASCII letters alone: "efi\a.img" becomes "EFI\A.IMG", while accented letters still have to
// match exactly.
std::u16string fold(std::u16string s) {
  for (auto &c : s)
    if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
  return s;
}

// Hands back the map's own spelling through found, since later lookups in files and reported_size
// are case-sensitive. Of names differing in case alone, the first in map order wins.
const std::vector<u8> *find_file(fake_volume &v, const std::u16string &name, std::u16string *found) {
  for (auto &[n, data] : v.files)
    if (fold(n) == fold(name)) {
      *found = n;
      return &data;
    }
  return nullptr;
}

u64 reported_size(fake_volume &v, const std::u16string &name) {
  auto it = v.reported_size.find(name);
  return it != v.reported_size.end() ? it->second : v.files.at(name).size();
}

efi_file_protocol *new_file_handle(fake_volume &v, bool root, std::u16string name);

EFI_ABI efi_status file_open(efi_file_protocol *self, efi_file_protocol **out, const efi_char16 *name, u64 mode,
                             u64) {
  fake_firmware &f = fake_firmware::current();
  std::u16string n;
  // Gathered before enter so that the log and the fault rules can use the name; a null name counts
  // as empty here and is refused below.
  for (const efi_char16 *p = name; p && *p; p++) n += *p;
  if (auto s = f.enter("File.Open", utf16_to_utf8(n))) return *s;
  fake_volume &v = *reinterpret_cast<file_interface *>(self)->owner;
  auto *h = handle_of(self);
  if (!h || !out || !name) return EFI_INVALID_PARAMETER;
  if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  if (!h->root) return EFI_NOT_FOUND;  // files only in the root's tree
  while (!n.empty() && n[0] == u'\\') n.erase(0, 1);
  std::u16string found;
  if (!find_file(v, n, &found)) return EFI_NOT_FOUND;
  *out = new_file_handle(v, false, found);
  return EFI_SUCCESS;
}

EFI_ABI efi_status file_close(efi_file_protocol *self) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("File.Close")) return *s;
  auto *h = handle_of(self);
  if (!h) return EFI_INVALID_PARAMETER;
  // The entry stays, marked closed, so later use is noticed and a second Close cannot lower
  // open_handles again.
  h->open = false;
  reinterpret_cast<file_interface *>(self)->owner->open_handles--;
  return EFI_SUCCESS;
}

EFI_ABI efi_status file_read(efi_file_protocol *self, u64 *size, void *buffer) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("File.Read")) return *s;
  fake_volume &v = *reinterpret_cast<file_interface *>(self)->owner;
  auto *h = handle_of(self);
  if (!h || !size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  if (h->root) {
    f.problem("Read of a directory");
    return EFI_UNSUPPORTED;
  }
  // Logs the size asked for, before the limits below reduce it.
  v.reads.push_back({h->name, *size});
  const std::vector<u8> &data = v.files.at(h->name);
  if (h->position > data.size()) return EFI_DEVICE_ERROR;
  // With 10 bytes of data, position 4, a request for 8 and read_limit 5, n goes from 8 to 6 to 5.
  // stall_at is compared with the starting position, so a read that begins before it may run past
  // it. At the end of the data n is 0 with success.
  u64 n = std::min<u64>(*size, data.size() - h->position);
  if (v.read_limit) n = std::min(n, v.read_limit);
  if (h->position >= v.stall_at) n = 0;
  if (n) std::memcpy(buffer, data.data() + h->position, n);
  h->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_ABI efi_status file_get_info(efi_file_protocol *self, const efi_guid *type, u64 *size, void *buffer) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("File.GetInfo")) return *s;
  fake_volume &v = *reinterpret_cast<file_interface *>(self)->owner;
  auto *h = handle_of(self);
  if (!h || !type || !size) return EFI_INVALID_PARAMETER;
  if (std::memcmp(type, &file_info_guid, sizeof *type)) return EFI_UNSUPPORTED;
  // Without a separator rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
  std::u16string base = h->name.substr(h->name.rfind(u'\\') + 1);
  // The name follows the fixed part with its terminator: "a.txt" adds (5 + 1) * 2 = 12 bytes.
  u64 needed = sizeof(efi_file_info) + (base.size() + 1) * 2;
  if (*size < needed || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<efi_file_info *>(buffer);
  std::memset(info, 0, needed);
  info->Size = needed;
  info->FileSize = h->root ? 0 : reported_size(v, h->name);
  info->PhysicalSize = (info->FileSize + 511) & ~511ull;
  info->Attribute = h->root ? file_attribute_directory : file_attribute_archive;
  std::memcpy((u8 *)info + sizeof(efi_file_info), base.c_str(), (base.size() + 1) * 2);
  *size = needed;
  return EFI_SUCCESS;
}

efi_file_protocol *new_file_handle(fake_volume &v, bool root, std::u16string name) {
  fake_firmware &fw = fake_firmware::current();
  auto *iface = fw.make<file_interface>();
  iface->protocol.Revision = 0x10000;
  iface->protocol.Open = file_open;
  iface->protocol.Close = file_close;
  iface->protocol.Read = file_read;
  iface->protocol.GetInfo = file_get_info;
  iface->owner = &v;
  // Taken before the push_back below, so it is the new entry's own position.
  iface->index = v.handles.size();
  v.handles.push_back({root, std::move(name), 0, true});
  v.open_handles++;
  return &iface->protocol;
}

EFI_ABI efi_status open_volume(efi_simple_file_system_protocol *self, efi_file_protocol **root) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("SimpleFileSystem.OpenVolume")) return *s;
  if (!root) return EFI_INVALID_PARAMETER;
  *root = new_file_handle(*reinterpret_cast<volume_interface *>(self)->owner, true, u"");
  return EFI_SUCCESS;
}

}  // namespace

fake_volume &add_volume(fake_firmware &fw, const std::vector<u8> &device_path) {
  // The firmware keeps the volume alive, so the returned reference and the owner pointer stay
  // valid. Files are looked up at call time and may be added afterwards.
  fake_volume &v = fw.keep<fake_volume>();
  auto *iface = fw.make<volume_interface>();
  iface->protocol.Revision = 0x10000;
  iface->protocol.OpenVolume = open_volume;
  iface->owner = &v;
  v.handle = fw.new_handle();
  fw.install(v.handle, device_path_protocol_guid, fw.firmware_copy(device_path));
  fw.install(v.handle, simple_file_system_protocol_guid, iface);
  return v;
}

}  // namespace boot::host
