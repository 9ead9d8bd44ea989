// The firmware-table fixture, and the ranges the SRAT walk stores.
#pragma once
#include "decompressor/firmware_tables.h"
#include "firmware_tables_fixture.h"

namespace boot {
inline bool operator==(const mem_range &a, const mem_range &b) { return a.start == b.start && a.size == b.size; }
inline void PrintTo(const mem_range &r, std::ostream *os) { *os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}"; }
}  // namespace boot
