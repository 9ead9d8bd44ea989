// A holder outside the modules that keeps pointers into a module's records
// from one command to the next (a simulated board's registered port, a
// card's device) pins the module: while it is pinned, unload refuses it as
// busy and names the holder, as for a module that binds its exports. The pin
// knows the module by its load number, so it never touches a module loaded
// later in the place of the one it pinned.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "tavik/module_host.h"

namespace tavik::host {

class module_pin {
 public:
  explicit module_pin(std::string holder) { holder_.name = std::move(holder); }
  ~module_pin() { release(); }
  module_pin(const module_pin&) = delete;
  module_pin& operator=(const module_pin&) = delete;

  // Pins the loaded module `name`: true when it is pinned (already, or now),
  // false when no module of that name is loaded. A pin holds one module.
  bool hold(std::string_view name);
  void release();
  bool held() const { return load_ != 0; }

 private:
  loaded_module holder_;  // what unload and list name as the user
  uint64_t load_ = 0;     // the pinned module's load number; 0: none
};

}  // namespace tavik::host
