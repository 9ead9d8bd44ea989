// The simulated firmware's variable store. Each service qualifies its call
// with the variable's name, so a test can fail "GetVariable(SecureBoot)"
// alone.
#include <cstring>

#include "firmware/services.h"

namespace boot::host {

namespace {

// Copies up to the terminating zero, so callers check for a null name first.
std::u16string name_of(const efi_char16 *name) {
  std::u16string out;
  for (const efi_char16 *p = name; *p; p++) out += (char16_t)*p;
  return out;
}

// The explicit length keeps zero bytes inside the GUID, which a plain C string conversion would
// cut off. get_next_variable_name copies these same bytes back out.
std::string guid_key(const efi_guid &g) { return std::string((const char *)g.b, sizeof g.b); }

}  // namespace

// Stores directly, without the fault hook or the checks of the SetVariable service. Empty data or
// zero attributes create a variable here, where the service would delete it.
void fake_firmware::set_variable(const std::u16string &name, const efi_guid &vendor, u32 attributes,
                                 const std::vector<u8> &data) {
  variables_[{name, guid_key(vendor)}] = {attributes, data};
}

std::optional<std::vector<u8>> fake_firmware::variable(const std::u16string &name, const efi_guid &vendor) const {
  auto it = variables_.find({name, guid_key(vendor)});
  if (it == variables_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<u32> fake_firmware::variable_attributes(const std::u16string &name, const efi_guid &vendor) const {
  auto it = variables_.find({name, guid_key(vendor)});
  if (it == variables_.end()) return std::nullopt;
  return it->second.attributes;
}

EFI_ABI efi_status firmware_services::get_variable(const efi_char16 *name, const efi_guid *vendor, u32 *attributes,
                                                    u64 *size, void *data) {
  fake_firmware &f = fw();
  // The name is read before the arguments are checked because enter needs it as the qualifier; a
  // null name counts as empty there and is refused afterwards.
  std::u16string n = name ? name_of(name) : u"";
  if (auto s = f.enter("GetVariable", utf16_to_utf8(n), false)) return *s;
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  auto it = f.variables_.find({n, guid_key(*vendor)});
  // Once exited_ is set, a variable without runtime access looks the same as one that does not
  // exist.
  if (it == f.variables_.end() || (f.exited_ && !(it->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS)))
    return EFI_NOT_FOUND;
  const auto &v = it->second;
  if (attributes) *attributes = v.attributes;
  // The size is compared before data is looked at, so a caller may ask for the length with a null
  // buffer: for a 5-byte variable, a size of 0 returns EFI_BUFFER_TOO_SMALL and sets the size to
  // 5. The attributes have been written by then.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  return EFI_SUCCESS;
}

// Keeps no cursor between calls: the name and GUID passed in are looked up and the entry after
// them is returned, in the order of variables_. An empty name starts the walk. If the variable
// passed in has been deleted meanwhile, the lookup fails with EFI_INVALID_PARAMETER.
EFI_ABI efi_status firmware_services::get_next_variable_name(u64 *size, efi_char16 *name, efi_guid *vendor) {
  fake_firmware &f = fw();
  if (auto s = f.enter("GetNextVariableName", "", false)) return *s;
  if (!size || !name || !vendor) return EFI_INVALID_PARAMETER;
  auto it = f.variables_.begin();
  if (*name) {
    it = f.variables_.find({name_of(name), guid_key(*vendor)});
    if (it == f.variables_.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == f.variables_.end()) return EFI_NOT_FOUND;
  // Sizes are in bytes and include the terminator: a 4-character name needs (4 + 1) * 2 = 10.
  u64 bytes = (it->first.first.size() + 1) * 2;
  if (*size < bytes) {
    *size = bytes;
    // name and vendor are still untouched, so the caller can repeat the call with a larger buffer
    // and get the same entry.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.first.c_str(), bytes);
  std::memcpy(vendor, it->first.second.data(), sizeof *vendor);
  *size = bytes;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::set_variable(const efi_char16 *name, const efi_guid *vendor, u32 attributes,
                                                    u64 size, const void *data) {
  fake_firmware &f = fw();
  std::u16string n = name ? name_of(name) : u"";
  if (auto s = f.enter("SetVariable", utf16_to_utf8(n), false)) return *s;
  if (!name || !*name || !vendor || (size && !data)) return EFI_INVALID_PARAMETER;
  auto key = std::make_pair(n, guid_key(*vendor));
  // Zero attributes or zero size mean deletion, and deleting an absent variable reports
  // EFI_NOT_FOUND. Otherwise the line below replaces attributes and data as a whole.
  if (!attributes || !size) return f.variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  f.variables_[key] = {attributes, std::vector<u8>((const u8 *)data, (const u8 *)data + size)};
  return EFI_SUCCESS;
}

void firmware_services::fill_variables(efi_runtime_services *rt) {
  rt->GetVariable = get_variable;
  rt->GetNextVariableName = get_next_variable_name;
  rt->SetVariable = set_variable;
}

}  // namespace boot::host
