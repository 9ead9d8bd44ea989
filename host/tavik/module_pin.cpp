/*
 * Links a holder record into the module's user set and looks the module up again by load number at
 * release, so no module pointer is stored.
 */
#include "tavik/module_pin.h"

namespace tavik::host {

bool module_pin::hold(std::string_view name) {
  if (held()) return true;
  loaded_module* m = module_host::get().find(name);
  if (!m) return false;
  m->users.insert(&holder_);
  load_ = m->id;
  return true;
}

void module_pin::release() {
  if (loaded_module* m = module_host::get().find_load(load_)) m->users.erase(&holder_);
  load_ = 0;
}

}  // namespace tavik::host
