// Registration of the host's exports. Each service file registers its own
// symbols with TAVIK_EXPORT; the records land in one linker section that the
// loader walks, so adding a service file needs no central list.
#pragma once
#include <cstdint>
#include <string_view>

#include "tavik/crc.h"

namespace tavik::host {

struct export_record {
  const char* name;
  const void* address;
  uint32_t crc;
};

// All registered host exports.
struct export_table {
  const export_record* begin_;
  const export_record* end_;
  const export_record* begin() const { return begin_; }
  const export_record* end() const { return end_; }
};
export_table host_exports();
const export_record* find_host_export(std::string_view name);

}  // namespace tavik::host

#define TAVIK_EXPORT_RECORD_(name, sym, crc)                                                    \
  __attribute__((used, retain, section("tavik_exports"), aligned(8))) static const ::tavik::host::export_record \
      TAVIK_UNIQUE(tavik_export_) = {name, (const void*)(&sym), crc}

// Publishes a host symbol under its own name.
#define TAVIK_EXPORT(sym) TAVIK_EXPORT_RECORD_(#sym, sym, TAVIK_SYMBOL_CRC(sym))
// Publishes `sym` under `name` (for names the C library already uses, e.g.
// memcpy); the CRC is that of `name` with sym's type.
#define TAVIK_EXPORT_AS(name, sym) \
  TAVIK_EXPORT_RECORD_(name, sym, ::tavik_version::symbol_crc<decltype(sym)>(name))
