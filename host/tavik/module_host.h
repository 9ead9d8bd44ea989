// The module host: loads signed module files as the Tavik kernel does, binds
// their imports to the host's exports and to earlier modules' exports, runs
// their entry points and keeps them until they are unloaded.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct module_record;
struct module_param_record;
struct debug_site_record;

namespace tavik::host {

struct module_export {
  std::string name;
  const void* address;
  uint32_t crc;
};

// One debug site and the code sites its jump key switches.
struct debug_site {
  debug_site_record* record;
  std::vector<uint8_t*> code;     // 5-byte no-op sites
  std::vector<uint8_t*> targets;  // where each site jumps when on
};

struct loaded_module {
  std::string name;
  // This load's number. A module loaded again gets a new one, though its
  // records may come back at the same addresses: what outlives a command
  // knows its module by this, never by an address.
  uint64_t id = 0;
  uint8_t* base = nullptr;  // one mapping below 2 GiB
  size_t size = 0;
  size_t text_size = 0;  // executable part at the start of the mapping
  module_record* record = nullptr;
  std::vector<std::pair<std::string, std::string>> modinfo;
  std::vector<module_export> exports;
  std::vector<debug_site> debug_sites;
  std::vector<module_param_record*> params;  // __param, in file order
  std::set<loaded_module*> uses;   // modules whose exports this one binds
  std::set<loaded_module*> users;  // modules that bind this one's exports
  bool live = false;               // init returned, exports published

  std::string_view info(std::string_view key) const;
  bool in_text(uintptr_t pc) const { return pc >= uintptr_t(base) && pc < uintptr_t(base) + text_size; }
  bool contains(uintptr_t a, size_t n) const {
    return a >= uintptr_t(base) && n <= size && a - uintptr_t(base) <= size - n;
  }
};

struct load_options {
  bool verify_signature = true;
  bool call_init = true;
};

struct load_result {
  int error = 0;  // 0 or a negative error number
  std::string message;
  loaded_module* module = nullptr;
  explicit operator bool() const { return error == 0; }
};

// The whole of a regular file of at most `limit` bytes, or a negative error
// number with the reason: missing or unreadable, a directory (-21), not a
// regular file (-22) or larger than the limit (-27).
struct file_contents {
  int error = 0;
  std::string reason;
  std::vector<uint8_t> bytes;
};
file_contents read_regular_file(const std::string& path, size_t limit);

class module_host {
 public:
  static module_host& get();

  void set_certificate(std::string pem_path) { cert_ = std::move(pem_path); }
  // Where load on demand (request_module, dependencies) looks for NAME.ko.
  void set_module_directory(std::string dir) { dir_ = std::move(dir); }

  load_result load_file(const std::string& path, const std::vector<std::string>& args = {},
                        const load_options& opt = {});
  load_result load(std::span<const uint8_t> file, const std::vector<std::string>& args = {},
                   const load_options& opt = {});
  // 0, -2 not loaded, -16 in use (or no exit entry). Without call_exit the
  // module's code is not run (for modules loaded without init).
  int unload(std::string_view name, bool call_exit = true);
  // Loads the module whose name or alias is `name` from the module
  // directory unless it is loaded already: 0 or a negative error.
  int request_module(std::string_view name, const std::vector<std::string>& args = {});
  // Unloads every module, users first (for tests and the front end's end).
  void unload_all();

  loaded_module* find(std::string_view name) const;
  // The module of load number `id` while it is loaded, else null.
  loaded_module* find_load(uint64_t id) const;
  const std::vector<std::unique_ptr<loaded_module>>& modules() const { return modules_; }
  // A live module export or host export by name; crc filled when found.
  const void* lookup(std::string_view symbol, uint32_t* crc = nullptr, loaded_module** owner = nullptr) const;
  // lookup as the function or object type the caller uses the symbol as.
  template <class T>
  T* lookup_as(std::string_view symbol) const {
    return reinterpret_cast<T*>(const_cast<void*>(lookup(symbol)));
  }
  // Bytes mapped for modules, live or being loaded.
  size_t mapped_bytes() const { return mapped_; }
  // The module whose text holds pc (for the port-I/O trap), or null.
  loaded_module* module_at(uintptr_t pc) const;

  // Switches a debug site on or off: its print flag and its jump sites.
  int set_debug_site(loaded_module& m, size_t index, bool on);

 private:
  friend struct load_job;
  std::string cert_;
  std::string dir_;
  std::vector<std::unique_ptr<loaded_module>> modules_;
  size_t mapped_ = 0;
  uint64_t loads_ = 0;  // load numbers given out
};

}  // namespace tavik::host
