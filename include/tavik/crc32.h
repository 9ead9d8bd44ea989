// Frame checksums: CRC-32 in the reflected (least significant bit first)
// form, and the table that reverses the bits of a byte.
#pragma once
#include "tavik/types.h"

extern "C" {
u32 crc32_le(u32 crc, const unsigned char* p, size_t len);
extern const u8 byte_rev_table[256];
}

static inline u8 bitrev8(u8 b) { return byte_rev_table[b]; }
