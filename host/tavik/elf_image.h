// A small, bounds-checked reader of ELF64 relocatable x86-64 objects, shared
// by the module loader, the module build tool and the tests. Every offset,
// size, index and string it hands out has been checked against the file.
#pragma once
#include <elf.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::elf {

struct section {
  unsigned index = 0;
  std::string_view name;
  const Elf64_Shdr* header = nullptr;
  std::span<const uint8_t> bytes;  // empty for NOBITS
};

struct symbol {
  unsigned index = 0;
  std::string_view name;
  const Elf64_Sym* entry = nullptr;
  unsigned char bind() const { return ELF64_ST_BIND(entry->st_info); }
  unsigned char type() const { return ELF64_ST_TYPE(entry->st_info); }
  bool undefined() const { return entry->st_shndx == SHN_UNDEF; }
};

class image {
 public:
  // Checks the header, the section table, every section's extent, the string
  // tables, the symbol table and every relocation section's links. On failure
  // returns nullopt and sets `error` to a one-line reason.
  static std::optional<image> open(std::span<const uint8_t> file, std::string& error);

  std::span<const uint8_t> file() const { return file_; }
  const Elf64_Ehdr& header() const { return *ehdr_; }
  const std::vector<section>& sections() const { return sections_; }
  const section* find(std::string_view name) const;
  const std::vector<symbol>& symbols() const { return symbols_; }
  const section* symtab() const { return symtab_index_ < 0 ? nullptr : &sections_[size_t(symtab_index_)]; }

  // The relocation entries of a RELA section (already checked for size).
  std::span<const Elf64_Rela> relocations(const section& rela) const;
  // A NUL-terminated string at `offset` inside `strtab`, if it lies wholly inside.
  std::optional<std::string_view> string_at(const section& strtab, uint64_t offset) const;
  // End of the section contents = where the section header table must begin.
  uint64_t content_end() const;

 private:
  std::span<const uint8_t> file_;
  const Elf64_Ehdr* ehdr_ = nullptr;
  std::vector<section> sections_;
  std::vector<symbol> symbols_;
  int symtab_index_ = -1;  // an index, so that a copy of the image refers to its own sections
};

}  // namespace tavik::elf
