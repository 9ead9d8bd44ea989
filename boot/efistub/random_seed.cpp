// The random-seed table for the kernel: 32 bytes from the firmware's
// random-number protocol, the RandomSeed variable (used only once it is
// deleted, so no seed is handed out twice), and a seed table an earlier
// boot stage installed. Seed bytes are secrets: every copy the stub does not
// hand over is wiped.
#include "efistub/random_seed.h"

#include "boot/little_endian.h"
#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/stub_config_table.h"
#include "lib/lib.h"

namespace boot {

namespace {

constexpr efi_char16 random_seed_variable[] = u"RandomSeed";
constexpr u64 rng_seed_bytes = 32;
// An earlier table that claims more is not trusted.
constexpr u32 earlier_seed_limit = 512;

}  // namespace

efi_status rng_get_bytes(u64 count, void *buffer) {
  void *rng = nullptr;
  efi_status status = firmware::locate_protocol(rng_protocol_guid, &rng);
  if (efi_error(status)) return status;
  return firmware::rng_get(rng, nullptr, count, buffer);
}

efi_status install_random_seed() {
  void *rng = nullptr;
  bool have_rng = !efi_error(firmware::locate_protocol(rng_protocol_guid, &rng)) && rng;
  u64 variable_size = 0;
  firmware::get_variable(random_seed_variable, boot_seed_table_guid, nullptr, &variable_size, nullptr);
  if (!have_rng && !variable_size) return EFI_NOT_FOUND;

  u8 *earlier = static_cast<u8 *>(stub_config_table_lookup(boot_seed_table_guid));
  // An earlier table of 0 bytes is merged too: nothing to copy, but once the
  // new table replaces it nothing else refers to it, so it is freed.
  bool merge = earlier && load_le<u32>(earlier) <= earlier_seed_limit;
  u32 merged = merge ? load_le<u32>(earlier) : 0;

  u64 fixed = 4 + (have_rng ? rng_seed_bytes : 0) + merged;
  u8 *table = nullptr;
  efi_status status = variable_size > ~0ull - fixed
                          ? EFI_OUT_OF_RESOURCES
                          : firmware::allocate_pool(EfiACPIReclaimMemory, fixed + variable_size,
                                                    reinterpret_cast<void **>(&table));
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    if (earlier) stub_message(STUB_LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only\n");
    return status;
  }
  u64 table_bytes = fixed + variable_size;
  u8 *seed = table + 4;
  u64 offset = 0;

  if (have_rng) {
    status = firmware::rng_get(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_bytes, seed);
    if (status == EFI_UNSUPPORTED) status = firmware::rng_get(rng, nullptr, rng_seed_bytes, seed);
    if (!efi_error(status)) offset = rng_seed_bytes;
  }
  if (variable_size) {
    u64 got = variable_size;
    status = firmware::get_variable(random_seed_variable, boot_seed_table_guid, nullptr, &got, seed + offset);
    if (!efi_error(status) && got > variable_size) status = EFI_BUFFER_TOO_SMALL;
    if (!efi_error(status)) status = firmware::set_variable(random_seed_variable, boot_seed_table_guid, 0, 0, nullptr);
    if (!efi_error(status))
      offset += got;
    else
      memset(seed + offset, 0, variable_size);
  }

  if (offset) {
    if (merge) {
      memcpy(seed + offset, earlier + 4, merged);
      offset += merged;
    }
    store_le<u32>(table, (u32)offset);
    // A failed protocol read or a short variable leaves bytes the kernel is
    // not told about; they may still hold part of a seed.
    memset(seed + offset, 0, table_bytes - 4 - offset);
    status = firmware::install_configuration_table(boot_seed_table_guid, table);
    if (!efi_error(status)) {
      if (merge) {
        memset(earlier + 4, 0, merged);
        firmware::free_pool(earlier);
      }
      return EFI_SUCCESS;
    }
  } else {
    status = EFI_NOT_FOUND;
  }
  memset(table, 0, table_bytes);
  firmware::free_pool(table);
  stub_message(STUB_LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (earlier) stub_message(STUB_LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only\n");
  return status;
}

}  // namespace boot
