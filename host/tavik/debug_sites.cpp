// Switching debug sites: the record's print flag and its jump sites, which
// become a 5-byte jump to the print when on and the no-op again when off.
#include <sys/mman.h>

#include <cstring>

#include "tavik/dyndbg.h"
#include "tavik/module_host.h"

namespace tavik::host {

int module_host::set_debug_site(loaded_module& m, size_t index, bool on) {
  if (index >= m.debug_sites.size()) return -22;
  debug_site& site = m.debug_sites[index];
  if (mprotect(m.base, m.text_size, PROT_READ | PROT_WRITE) != 0) return -12;
  for (size_t i = 0; i < site.code.size(); ++i) {
    uint8_t* code = site.code[i];
    if (on) {
      int32_t rel = static_cast<int32_t>(site.targets[i] - (code + 5));
      code[0] = 0xe9;
      std::memcpy(code + 1, &rel, 4);
    } else {
      static const uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
      std::memcpy(code, nop5, 5);
    }
  }
  mprotect(m.base, m.text_size, PROT_READ | PROT_EXEC);
  __builtin___clear_cache(reinterpret_cast<char*>(m.base), reinterpret_cast<char*>(m.base + m.text_size));
  u32 flags = DEBUG_SITE_PRINT << 24;
  if (on) site.record->line_class_flags |= flags;
  else site.record->line_class_flags &= ~flags;
  return 0;
}

}  // namespace tavik::host
