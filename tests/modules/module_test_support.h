// Shared helpers of the module host tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tavik/module_host.h"

namespace tavik::test {

std::string module_path(const std::string& name);
std::vector<uint8_t> read_bytes(const std::string& path);
// The ELF part of a signed module file.
std::vector<uint8_t> elf_part(const std::vector<uint8_t>& ko);
// Signs an ELF part with the build's key, as the build does (with SHA-512).
std::vector<uint8_t> sign(const std::vector<uint8_t>& elf, const char* digest = "sha512");
// The module host, configured with the build's certificate and module
// directory, with no module loaded and an empty log.
host::module_host& fresh_host();

// What a loaded module exports under `name`, as the type the test calls or
// reads it as; null when nothing does.
template <class T>
T* exported(const char* name) {
  return host::module_host::get().lookup_as<T>(name);
}

}  // namespace tavik::test
