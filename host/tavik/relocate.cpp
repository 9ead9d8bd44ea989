/*
 * Computes a relocation's value from the symbol, the addend and, for relative types, the field's
 * own address, then stores it in 8 or 4 bytes. Both functions switch on the same types, so a new
 * type belongs in each. Four-byte values are range-checked before the write, so a refused
 * relocation leaves the field unchanged.
 */
#include "tavik/relocate.h"

#include <elf.h>

#include <cstdio>
#include <cstring>

namespace tavik::host {

unsigned relocation_size(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return 0;
    case R_X86_64_64:
    case R_X86_64_PC64: return 8;
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_32S: return 4;
    default: return 0;
  }
}

std::string apply_relocation(uint32_t type, uint8_t* place, uint64_t S, int64_t A) {
  const uint64_t P = reinterpret_cast<uintptr_t>(place);
  auto overflow = [&](uint64_t v) {
    char text[96];
    std::snprintf(text, sizeof text, "overflow in relocation type %u val %llx", type, (unsigned long long)v);
    return std::string(text);
  };
  switch (type) {
    case R_X86_64_NONE: return {};
    case R_X86_64_64: {
      uint64_t v = S + static_cast<uint64_t>(A);
      // memcpy, because the field may lie at an unaligned address.
      std::memcpy(place, &v, 8);
      return {};
    }
    case R_X86_64_PC64: {
      uint64_t v = S + static_cast<uint64_t>(A) - P;
      std::memcpy(place, &v, 8);
      return {};
    }
    case R_X86_64_PC32:
    case R_X86_64_PLT32: {
      // S=0x1000, A=-4, P=0x2000 gives -0x1004, stored as 0xffffeffc.
      int64_t v = static_cast<int64_t>(S + static_cast<uint64_t>(A) - P);
      if (v < INT32_MIN || v > INT32_MAX) return overflow(static_cast<uint64_t>(v));
      int32_t f = static_cast<int32_t>(v);
      std::memcpy(place, &f, 4);
      return {};
    }
    case R_X86_64_32S: {
      int64_t v = static_cast<int64_t>(S + static_cast<uint64_t>(A));
      // The field is sign-extended when used: 0xffffffff80000000 fits, 0x80000000 does not.
      if (v < INT32_MIN || v > INT32_MAX) return overflow(static_cast<uint64_t>(v));
      int32_t f = static_cast<int32_t>(v);
      std::memcpy(place, &f, 4);
      return {};
    }
    default: return "unknown relocation type " + std::to_string(type);
  }
}

}  // namespace tavik::host
