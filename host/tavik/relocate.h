// x86-64 relocations of module sections.
#pragma once
#include <cstdint>
#include <string>

namespace tavik::host {

// Applies relocation `type` at `place` (whose run-time address it is) with
// the symbol value S and addend A. Empty on success, else the reason
// (unknown type, or a value that does not fit the field).
std::string apply_relocation(uint32_t type, uint8_t* place, uint64_t S, int64_t A);
// Bytes the relocation patches (0 for an unknown type).
unsigned relocation_size(uint32_t type);

}  // namespace tavik::host
