/*
 * Treats the records between the linker's start and stop symbols as one table and searches it in
 * order, returning null for an unknown name.
 */
#include "tavik/host_export.h"

extern "C" const tavik::host::export_record __start_tavik_exports[];
extern "C" const tavik::host::export_record __stop_tavik_exports[];

namespace tavik::host {

export_table host_exports() { return {__start_tavik_exports, __stop_tavik_exports}; }

const export_record* find_host_export(std::string_view name) {
  for (const auto& e : host_exports())
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace tavik::host
