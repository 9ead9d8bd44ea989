// The boot image's one formatted-print routine.
#pragma once
#include "boot/types.h"

namespace boot {

int stub_vsnprintf(char *buffer, u64 size, const char *format, va_list args);
int stub_snprintf(char *buffer, u64 size, const char *format, ...);

// The decimal conversion's helpers, without 64-bit division.
//
// put_4_digits: value below 10000; writes its four digits (leading zeros
// included) into the four bytes just before end.
void put_4_digits(char *end, u32 value);

// put_digit_group: writes value mod 10000 as four digits before end and
// returns value / 10000. The quotient comes from a reciprocal multiplication
// that is exact only below put_digit_group_limit; the decimal conversion's
// sums stay below it (checked where they are formed).
constexpr u32 put_digit_group_limit = 1128869999;
u32 put_digit_group(char *end, u32 value);

}  // namespace boot
