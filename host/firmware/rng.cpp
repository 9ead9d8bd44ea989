// GetRNG: the raw algorithm (when this generator offers it) or, with no
// algorithm named, the default one; any other algorithm is unsupported.
#include "firmware/rng.h"

#include <cstring>

#include "firmware/services.h"

namespace boot::host {

namespace {

struct interface {
  efi_rng_protocol protocol;
  fake_rng *owner;
};

EFI_ABI efi_status get_rng(efi_rng_protocol *self, const efi_guid *algorithm, u64 length, u8 *value) {
  if (auto s = fake_firmware::current().enter("Rng.GetRNG")) return *s;
  fake_rng &r = *reinterpret_cast<interface *>(self)->owner;
  if (!value || !length) return EFI_INVALID_PARAMETER;
  bool raw = algorithm && !std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm);
  if (algorithm && (!raw || !r.raw_supported)) return EFI_UNSUPPORTED;
  r.calls.push_back({raw, length});
  for (u64 i = 0; i < length; i++) value[i] = r.next++;
  return EFI_SUCCESS;
}

EFI_ABI efi_status get_info(efi_rng_protocol *, u64 *, efi_guid *) {
  fake_firmware::current().problem("Rng.GetInfo is not simulated");
  return EFI_UNSUPPORTED;
}

}  // namespace

fake_rng &add_rng(fake_firmware &fw) {
  fake_rng &r = fw.keep<fake_rng>();
  auto *iface = fw.make<interface>();
  iface->protocol.GetInfo = get_info;
  iface->protocol.GetRNG = get_rng;
  iface->owner = &r;
  fw.install(fw.new_handle(), rng_protocol_guid, iface);
  return r;
}

}  // namespace boot::host
