// What the stub tells the user, on the firmware's text console.
#pragma once
#include "boot/efi.h"

namespace boot {

// A format text may begin with a level pair: SOH and a digit. Messages
// below the threshold are printed with the "EFI stub: " prefix; the word
// ("ERROR: ", ...) is part of each message's own text.
#define STUB_LEVEL_ERROR "\001" "3"
#define STUB_LEVEL_WARNING "\001" "4"
#define STUB_LEVEL_INFO "\001" "6"
#define STUB_LEVEL_DEBUG "\001" "7"

// The threshold: 5 at load, 4 with `quiet`, 10 with the `debug` word of `efi`.
extern s32 stub_log_level;

// 0 when dropped for its level, -1 when printed truncated (the message is
// formatted into 256 bytes), otherwise the formatted length.
int stub_message(const char *format, ...);
// UTF-8 to the console as UTF-16, a carriage return before every line feed.
void print_utf8(const char *text);
void con_out_string(const efi_char16 *text);

}  // namespace boot
