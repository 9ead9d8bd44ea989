/*
 * Builds two Apple protocols inside a simulated firmware and answers calls on them from records a
 * test holds. Each add function keeps a record in the firmware, fills a protocol and installs it
 * on a new handle. The properties getter reaches its record through the pointer stored behind the
 * protocol, the announcement members through one file-wide pointer. Each member reports to enter
 * first, and a scripted status from there ends the call before the record is touched.
 */
#include "firmware/apple.h"

#include <cstring>

#include "firmware/services.h"

namespace boot::host {

namespace {

// The protocol must stay the first member: get_all casts the protocol pointer it receives back to
// this struct to reach the owner.
struct properties_interface {
  apple_properties_protocol protocol;
  fake_apple_properties *owner;
};

// The announcement members take no protocol argument, so they find their
// record through the live firmware's one instance.
fake_apple_set_os *set_os_instance;

EFI_ABI efi_status get_all(apple_properties_protocol *self, void *buffer, u32 *size) {
  if (auto s = fake_firmware::current().enter("AppleProperties.GetAll")) return *s;
  fake_apple_properties &p = *reinterpret_cast<properties_interface *>(self)->owner;
  if (!size) return EFI_INVALID_PARAMETER;
  u32 needed = (u32)p.blob.size();
  // A null buffer is a size query, whatever *size holds. With a 100-byte blob, a size of 99 is
  // answered with 100 and an error, while a size of 100 is filled.
  if (!buffer || *size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, p.blob.data(), needed);
  *size = p.overstate_size ? needed + 64 : needed;
  return EFI_SUCCESS;
}

EFI_ABI efi_status set_os_vendor(const char *text) {
  if (auto s = fake_firmware::current().enter("AppleSetOs.SetOsVendor")) return *s;
  set_os_instance->calls.push_back(std::string("vendor:") + text);
  return EFI_SUCCESS;
}

EFI_ABI efi_status set_os_version(const char *text) {
  if (auto s = fake_firmware::current().enter("AppleSetOs.SetOsVersion")) return *s;
  set_os_instance->calls.push_back(std::string("version:") + text);
  return EFI_SUCCESS;
}

}  // namespace

fake_apple_properties &add_apple_properties(fake_firmware &fw, u64 version, std::vector<u8> blob) {
  fake_apple_properties &p = fw.keep<fake_apple_properties>();
  p.blob = std::move(blob);
  auto *iface = fw.make<properties_interface>();
  iface->protocol.version = version;
  iface->protocol.get_all = get_all;
  iface->owner = &p;
  p.protocol = &iface->protocol;
  fw.install(fw.new_handle(), apple_properties_protocol_guid, iface);
  return p;
}

fake_apple_set_os &add_apple_set_os(fake_firmware &fw, u64 version) {
  fake_apple_set_os &a = fw.keep<fake_apple_set_os>();
  // A second call moves this pointer, so announcements from then on land in the newer record.
  set_os_instance = &a;
  auto *protocol = fw.make<apple_set_os_protocol>();
  protocol->version = version;
  protocol->set_os_vendor = set_os_vendor;
  protocol->set_os_version = set_os_version;
  fw.install(fw.new_handle(), apple_set_os_protocol_guid, protocol);
  return a;
}

}  // namespace boot::host
