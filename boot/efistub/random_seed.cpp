// install_random_seed is a stand-in: it behaves as firmware without a
// random-number protocol or a RandomSeed variable, so no table is installed.
#include "efistub/random_seed.h"

#include "efistub/firmware.h"

namespace boot {

efi_status rng_get_bytes(u64 count, void *buffer) {
  void *rng;
  efi_status status = firmware::locate_protocol(rng_protocol_guid, &rng);
  if (efi_error(status)) return status;
  return firmware::rng_get(rng, count, buffer);
}

efi_status install_random_seed() { return EFI_NOT_FOUND; }

}  // namespace boot
