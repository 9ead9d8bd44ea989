// LoadFile2: a size query with no buffer (or one too small) learns the
// file's size; a second call with room receives it.
#include "firmware/load_file2.h"

#include <cstring>

#include "firmware/device_path.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// load_file casts the protocol pointer back to this struct, so the protocol has to remain the
// first member.
struct interface {
  efi_load_file2_protocol protocol;
  fake_load_file2 *owner;
};

EFI_ABI efi_status load_file(efi_load_file2_protocol *self, efi_device_path_protocol *file_path, bool boot_policy,
                             u64 *buffer_size, void *buffer) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("LoadFile2.LoadFile")) return *s;
  fake_load_file2 &lf = *reinterpret_cast<interface *>(self)->owner;
  if (!file_path || !buffer_size) return EFI_INVALID_PARAMETER;
  // LoadFile2 never loads a boot option.
  if (boot_policy) return EFI_UNSUPPORTED;
  const u8 *path = reinterpret_cast<const u8 *>(file_path);
  std::optional<u64> n = dp_bytes_before_end(path);
  // The 4 bytes added are the end node: 20 bytes of nodes are stored as 24. This happens before
  // the size check, so a size query and the load after it leave an entry each.
  lf.paths_given.push_back(n ? std::vector<u8>(path, path + *n + 4) : std::vector<u8>{});
  // A null buffer counts as too small whatever size is claimed; an exact fit is accepted.
  if (!buffer || *buffer_size < lf.data.size()) {
    *buffer_size = lf.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!lf.data.empty()) std::memcpy(buffer, lf.data.data(), lf.data.size());
  *buffer_size = lf.data.size();
  return EFI_SUCCESS;
}

}  // namespace

fake_load_file2 &add_load_file2(fake_firmware &fw, const std::vector<u8> &device_path, std::vector<u8> data) {
  fake_load_file2 &lf = fw.keep<fake_load_file2>();
  lf.data = std::move(data);
  auto *iface = fw.make<interface>();
  iface->protocol.LoadFile = load_file;
  // The file is read through the owner at each call, so later changes to data show in the next
  // load.
  iface->owner = &lf;
  lf.handle = fw.new_handle();
  fw.install(lf.handle, device_path_protocol_guid, fw.firmware_copy(device_path));
  // Both protocols sit on one handle because locate_device_path needs the pair to match it.
  fw.install(lf.handle, load_file2_protocol_guid, iface);
  return lf;
}

}  // namespace boot::host
