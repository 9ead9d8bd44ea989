// ConvertTextToDevicePath: a new device path in pool memory that the caller
// frees.
#include "firmware/device_path_text.h"

#include <cstring>

#include "firmware/device_path.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// Ties the protocol the image sees to the record that holds the test's node texts.
struct interface {
  efi_device_path_from_text_protocol protocol;
  fake_device_path_text *owner;
};

// Set by add_device_path_from_text, which must run before a conversion; a later add replaces it.
interface *the_interface;

EFI_ABI efi_device_path_protocol *convert_text_to_device_path(const efi_char16 *text) {
  fake_firmware &f = fake_firmware::current();
  std::u16string t;
  // The text is copied before enter is called because it serves as the qualifier, which lets a
  // test script a fault for one exact text. A null text gives an empty copy here and is refused
  // further down.
  for (const efi_char16 *p = text; p && *p; p++) t += *p;
  // The function returns a pointer and has no room for a status, so whatever status was scripted
  // becomes null.
  if (f.enter("DevicePathFromText.ConvertTextToDevicePath", utf16_to_utf8(t))) return nullptr;
  fake_device_path_text &dt = *the_interface->owner;
  if (!text || dt.answer_null) return nullptr;
  std::vector<std::vector<u8>> nodes;
  size_t at = 0;
  // Cuts at each slash and keeps empty pieces: "A/B" gives A and B, "/B" gives an empty piece and
  // B, and an empty text gives one empty piece. The last piece is the one with no slash after it.
  while (true) {
    size_t slash = t.find(u'/', at);
    std::u16string piece = t.substr(at, slash == std::u16string::npos ? std::u16string::npos : slash - at);
    auto known = dt.nodes.find(piece);
    nodes.push_back(known != dt.nodes.end() ? known->second : dp_file_path(piece));
    if (slash == std::u16string::npos) break;
    at = slash + 1;
  }
  std::vector<u8> path = dp_path(nodes);
  void *out = f.pool_alloc(EfiBootServicesData, path.size());
  if (!out) return nullptr;
  std::memcpy(out, path.data(), path.size());
  return static_cast<efi_device_path_protocol *>(out);
}

EFI_ABI efi_device_path_protocol *convert_text_to_device_node(const efi_char16 *) {
  fake_firmware::current().problem("ConvertTextToDeviceNode is not simulated");
  return nullptr;
}

}  // namespace

fake_device_path_text &add_device_path_from_text(fake_firmware &fw) {
  fake_device_path_text &dt = fw.keep<fake_device_path_text>();
  // The protocol's members take no self pointer, so the firmware has one.
  the_interface = fw.make<interface>();
  the_interface->protocol.ConvertTextToDeviceNode = convert_text_to_device_node;
  the_interface->protocol.ConvertTextToDevicePath = convert_text_to_device_path;
  the_interface->owner = &dt;
  dt.handle = fw.new_handle();
  fw.install(dt.handle, device_path_from_text_protocol_guid, the_interface);
  return dt;
}

}  // namespace boot::host
