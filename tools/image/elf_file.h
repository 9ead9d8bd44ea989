// A read-only view of an ELF64 file: its headers, sections and symbols.
#pragma once
#include <elf.h>

#include "boot/little_endian.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct build_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class elf_file {
 public:
  // Reads the file; throws build_error unless it is an ELF64 x86-64 file
  // whose headers lie inside it.
  explicit elf_file(const std::string &path);

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  const Elf64_Ehdr &header() const { return ehdr_; }
  const std::vector<Elf64_Phdr> &segments() const { return phdrs_; }
  const std::vector<Elf64_Shdr> &sections() const { return shdrs_; }
  std::string_view section_name(const Elf64_Shdr &s) const;
  const Elf64_Shdr *section(std::string_view name) const;

  std::optional<Elf64_Sym> symbol(std::string_view name) const;
  Elf64_Sym required_symbol(std::string_view name) const;
  const Elf64_Sym &symbol_at(const Elf64_Shdr &symtab, uint32_t index) const;
  // The text a string symbol holds, up to its first NUL; empty when the
  // symbol is missing or has no size.
  std::string symbol_text(std::string_view name) const;

  // The file bytes behind [address, address + size) of an allocated,
  // file-backed section; throws when they are not all there.
  const uint8_t *bytes_at(uint64_t address, uint64_t size) const;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  Elf64_Ehdr ehdr_{};
  std::vector<Elf64_Phdr> phdrs_;
  std::vector<Elf64_Shdr> shdrs_;
  const Elf64_Shdr *symtab_ = nullptr;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

using boot::load_le;
using boot::store_le;

}  // namespace tools
