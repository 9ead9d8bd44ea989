// A read-only view of an ELF64 file: its headers, sections and symbols. The
// rules every reader of a kernel or of the image's own link relies on live
// here, so each step of the build refuses the same files with the same words.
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
  // whose headers, segments and file-backed sections lie inside it, whose
  // section names come from a string table and whose symbol table (if any)
  // names its symbols from a string table.
  explicit elf_file(const std::string &path);
  // The same checks on bytes already read; `path` names them in messages.
  elf_file(std::string path, std::vector<uint8_t> bytes);
  // It keeps pointers into its own section table.
  elf_file(const elf_file &) = delete;
  elf_file &operator=(const elf_file &) = delete;

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  const Elf64_Ehdr &header() const { return ehdr_; }
  const std::vector<Elf64_Phdr> &segments() const { return phdrs_; }
  const std::vector<Elf64_Shdr> &sections() const { return shdrs_; }
  std::string_view section_name(const Elf64_Shdr &s) const;
  const Elf64_Shdr *section(std::string_view name) const;

  // A section reached from `from` through one of its links (sh_link,
  // sh_info): inside the table and of type `type`, or, with SHT_PROGBITS,
  // any section with file contents. Throws naming `from`, the link and the rule.
  const Elf64_Shdr &linked(const Elf64_Shdr &from, const char *link, uint32_t index, uint32_t type) const;

  std::optional<Elf64_Sym> symbol(std::string_view name) const;
  Elf64_Sym required_symbol(std::string_view name) const;
  const Elf64_Sym &symbol_at(const Elf64_Shdr &symtab, uint32_t index) const;
  // The text a string symbol holds, up to its first NUL; empty when the
  // symbol is missing or has no size.
  std::string symbol_text(std::string_view name) const;

  // The file bytes behind [address, address + size) of an allocated,
  // file-backed section; throws naming `what` when they are not all there.
  const uint8_t *bytes_at(uint64_t address, uint64_t size, std::string_view what) const;

  const std::string &path() const { return path_; }
  // A failure of this file: "PATH: WHERE: RULE", WHERE naming the segment,
  // section or symbol the rule is about.
  build_error error(const std::string &rule) const;
  build_error segment_error(size_t index, const std::string &rule) const;
  build_error section_error(const Elf64_Shdr &s, const std::string &rule) const;

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  Elf64_Ehdr ehdr_{};
  std::vector<Elf64_Phdr> phdrs_;
  std::vector<Elf64_Shdr> shdrs_;
  const Elf64_Shdr *symtab_ = nullptr;
  const Elf64_Shdr *strtab_ = nullptr;
  bool names_checked_ = false;  // section names readable
};

// a + b, or nullopt when the sum wraps.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b);
std::string hex(uint64_t v);

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Throws unless no output names one of the inputs (or another output), so a
// mistyped command line cannot overwrite what it reads.
void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);

using boot::load_le;
using boot::store_le;

}  // namespace tools
