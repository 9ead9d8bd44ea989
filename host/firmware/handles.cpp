// The simulated firmware's handle database, configuration tables, controller
// disconnection and Exit.
#include <cstring>

#include "firmware/device_path.h"
#include "firmware/services.h"

namespace boot::host {

// Once the arguments pass, the result is cleared before the handle is looked up, so an unknown
// handle leaves null behind rather than a stale pointer.
EFI_ABI efi_status firmware_services::handle_protocol(efi_handle handle, const efi_guid *guid, void **interface) {
  fake_firmware &f = fw();
  if (auto s = f.enter("HandleProtocol")) return *s;
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (!f.find_handle(handle)) return EFI_INVALID_PARAMETER;
  *interface = f.find_protocol(handle, *guid);
  // Success depends on the protocol being installed, not on the pointer: a tag installed with a
  // null interface, such as the console-out one, gives EFI_SUCCESS and null.
  return f.has_protocol(handle, *guid) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The agent and controller handles are ignored and no open is recorded, so exclusive or driver
// attributes bring no conflicts. Only the test attribute changes the outcome.
EFI_ABI efi_status firmware_services::open_protocol(efi_handle handle, const efi_guid *guid, void **interface,
                                                     efi_handle, efi_handle, u32 attributes) {
  fake_firmware &f = fw();
  if (auto s = f.enter("OpenProtocol")) return *s;
  // A test for presence hands out no interface, so it is the one case where the out-pointer may be
  // null.
  if (!guid || (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) return EFI_INVALID_PARAMETER;
  if (!f.find_handle(handle)) return EFI_INVALID_PARAMETER;
  void *found = f.find_protocol(handle, *guid);
  if (interface) *interface = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL ? nullptr : found;
  return f.has_protocol(handle, *guid) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Since open_protocol keeps no record, there is nothing to undo: this only checks that the handle
// carries the protocol, and repeated closes give the same answer.
EFI_ABI efi_status firmware_services::close_protocol(efi_handle handle, const efi_guid *guid, efi_handle,
                                                      efi_handle) {
  fake_firmware &f = fw();
  if (auto s = f.enter("CloseProtocol")) return *s;
  if (!guid || !f.find_handle(handle)) return EFI_INVALID_PARAMETER;
  return f.has_protocol(handle, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The first handle in database order that has the protocol wins, even if its interface is null.
// The registration argument is ignored.
EFI_ABI efi_status firmware_services::locate_protocol(const efi_guid *guid, void *, void **interface) {
  fake_firmware &f = fw();
  if (auto s = f.enter("LocateProtocol")) return *s;
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  for (auto &h : f.handles_)
    if (f.has_protocol(h.handle, *guid)) {
      *interface = f.find_protocol(h.handle, *guid);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Shared by both handle searches, which check the search type first. AllHandles never looks at the
// GUID, so it may be null there; the result keeps database order.
std::vector<efi_handle> fake_firmware::handles_with(u32 search_type, const efi_guid *guid) {
  std::vector<efi_handle> out;
  for (auto &h : handles_)
    if (search_type == AllHandles || (guid && has_protocol(h.handle, *guid))) out.push_back(h.handle);
  return out;
}

EFI_ABI efi_status firmware_services::locate_handle(u32 search_type, const efi_guid *guid, void *, u64 *buffer_size,
                                                     efi_handle *buffer) {
  fake_firmware &f = fw();
  if (auto s = f.enter("LocateHandle")) return *s;
  if (!buffer_size || (search_type != AllHandles && search_type != ByProtocol) ||
      (search_type == ByProtocol && !guid))
    return EFI_INVALID_PARAMETER;
  std::vector<efi_handle> found = f.handles_with(search_type, guid);
  // Decided before the size is looked at, so a search without matches leaves *buffer_size as it
  // was.
  if (found.empty()) return EFI_NOT_FOUND;
  u64 needed = found.size() * sizeof(efi_handle);
  // Sizes are in bytes: three handles need 24, so a caller offering 16 gets 24 back with
  // EFI_BUFFER_TOO_SMALL and can retry.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so the usual first query with size 0 and no buffer learns the size
  // instead of failing here.
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  return EFI_SUCCESS;
}

// Unlike locate_handle, this reports a number of handles, not bytes. Both results are cleared
// before the search, so finding nothing or running out of pool leaves 0 and null.
EFI_ABI efi_status firmware_services::locate_handle_buffer(u32 search_type, const efi_guid *guid, void *,
                                                            u64 *count, efi_handle **buffer) {
  fake_firmware &f = fw();
  if (auto s = f.enter("LocateHandleBuffer")) return *s;
  if (!count || !buffer || (search_type != AllHandles && search_type != ByProtocol) ||
      (search_type == ByProtocol && !guid))
    return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<efi_handle> found = f.handles_with(search_type, guid);
  if (found.empty()) return EFI_NOT_FOUND;
  // The buffer is pool memory the image owns and must free.
  void *pool = f.pool_alloc(EfiBootServicesData, found.size() * sizeof(efi_handle));
  if (!pool) return EFI_OUT_OF_RESOURCES;
  std::memcpy(pool, found.data(), found.size() * sizeof(efi_handle));
  *count = found.size();
  *buffer = static_cast<efi_handle *>(pool);
  return EFI_SUCCESS;
}

// The handle with the protocol whose device path is the longest prefix of
// the given one; the path is advanced past that prefix.
EFI_ABI efi_status firmware_services::locate_device_path(const efi_guid *guid, efi_device_path_protocol **path,
                                                          efi_handle *device) {
  fake_firmware &f = fw();
  if (auto s = f.enter("LocateDevicePath")) return *s;
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  // Lengths leave out the end node. A malformed path counts as 0 bytes, so only a handle whose own
  // length is also 0 can match it.
  u64 wanted = dp_bytes_before_end(*path).value_or(0);
  efi_handle best = nullptr;
  u64 best_bytes = 0;
  for (auto &h : f.handles_) {
    // A null interface is passed over here, whereas locate_protocol accepts one.
    if (!f.find_protocol(h.handle, *guid)) continue;
    auto *own = static_cast<efi_device_path_protocol *>(f.find_protocol(h.handle, device_path_protocol_guid));
    if (!own) continue;
    u64 n = dp_bytes_before_end(own).value_or(0);
    // The length test comes first so that memcmp stays within the given path. Of equal lengths the
    // earlier handle is kept, and testing best lets a zero-length match be taken first. With own
    // paths of 12 and 30 bytes, both prefixes of a 42-byte path, the 30-byte one wins and 12 bytes
    // remain.
    if (n > wanted || (best && n <= best_bytes) || std::memcmp(own, *path, n)) continue;
    // The match must end on a node boundary of the given path.
    u64 at = 0;
    while (at < n) at += dp_node_length((u8 *)*path + at);
    if (at != n) continue;
    best = h.handle;
    best_bytes = n;
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<efi_device_path_protocol *>((u8 *)*path + best_bytes);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::install_configuration_table(const efi_guid *guid, void *table) {
  fake_firmware &f = fw();
  if (auto s = f.enter("InstallConfigurationTable")) return *s;
  if (!guid) return EFI_INVALID_PARAMETER;
  // A null table is passed on only when the GUID has an entry already; otherwise there is nothing
  // to act on.
  if (!table && !f.config_table(*guid)) return EFI_NOT_FOUND;
  f.set_config_table(*guid, table);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::disconnect_controller(efi_handle controller, efi_handle, efi_handle) {
  fake_firmware &f = fw();
  if (auto s = f.enter("DisconnectController")) return *s;
  if (!f.find_handle(controller)) return EFI_INVALID_PARAMETER;
  // The request is only noted down; the handle and its protocols stay as they are, and the driver
  // and child arguments are ignored.
  f.disconnected_.push_back(controller);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::exit(efi_handle image, efi_status status, u64, efi_char16 *) {
  fake_firmware &f = fw();
  if (auto s = f.enter("Exit")) return *s;
  if (image != f.image_handle_) return EFI_INVALID_PARAMETER;
  // Exit must not return to the image, so an exception carries the status out through the image's
  // frames to whoever catches firmware_exit. A wrong image handle returns normally instead.
  throw firmware_exit{status};
}

// Sets only the members served here; fill_memory sets the memory services in a table of the same
// type.
void firmware_services::fill_handles(efi_boot_services *bs) {
  bs->HandleProtocol = handle_protocol;
  bs->OpenProtocol = open_protocol;
  bs->CloseProtocol = close_protocol;
  bs->LocateProtocol = locate_protocol;
  bs->LocateHandle = locate_handle;
  bs->LocateHandleBuffer = locate_handle_buffer;
  bs->LocateDevicePath = locate_device_path;
  bs->InstallConfigurationTable = install_configuration_table;
  bs->DisconnectController = disconnect_controller;
  bs->Exit = exit;
}

}  // namespace boot::host
