// The Secure Boot state for the kernel, read from the firmware's variables,
// and the TCG memory-overwrite request.
#include "efistub/secure_boot.h"

#include "efistub/firmware.h"
#include "efistub/message.h"

namespace boot {

namespace {

constexpr efi_char16 secure_boot_name[] = u"SecureBoot";
constexpr efi_char16 setup_mode_name[] = u"SetupMode";
constexpr efi_char16 mok_state_name[] = u"MokSBStateRT";
constexpr efi_char16 memory_overwrite_name[] = u"MemoryOverwriteRequestControl";

enum : u8 { secure_boot_unknown = 1, secure_boot_disabled = 2, secure_boot_enabled = 3 };

}  // namespace

u8 secure_boot_state() {
  u8 value = 0;
  u64 size = 1;
  efi_status status = firmware::get_variable(secure_boot_name, global_variable_guid, nullptr, &size, &value);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }
  u8 setup_mode = 0;
  size = 1;
  firmware::get_variable(setup_mode_name, global_variable_guid, nullptr, &size, &setup_mode);
  if (value == 0 || setup_mode == 1) return secure_boot_disabled;

  // A loader before us that switched validation off says so in a variable
  // that lives only for this boot; a non-volatile one could have been
  // planted by anyone. It is read into a byte of its own and counts only
  // when whole: an empty variable reads as success and writes nothing.
  u32 attributes = 0;
  u8 mok_state = 0;
  size = 1;
  status = firmware::get_variable(mok_state_name, mok_state_variable_guid, &attributes, &size, &mok_state);
  if (!efi_error(status) && size == 1 && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return secure_boot_disabled;

  stub_message(STUB_LEVEL_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

void request_memory_overwrite() {
  u64 size = 0;
  if (firmware::get_variable(memory_overwrite_name, memory_overwrite_request_guid, nullptr, &size, nullptr) ==
      EFI_NOT_FOUND)
    return;
  const u8 clear_memory = 1;
  firmware::set_variable(memory_overwrite_name, memory_overwrite_request_guid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         1, &clear_memory);
}

}  // namespace boot
