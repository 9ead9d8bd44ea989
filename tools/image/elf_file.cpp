#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw build_error(path + ": cannot open");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  if (!out) throw build_error(path + ": cannot write");
}

namespace {
bool inside(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }
}  // namespace

elf_file::elf_file(const std::string &path) : path_(path), bytes_(read_file(path)) {
  if (bytes_.size() < sizeof(Elf64_Ehdr) || memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    throw build_error(path + ": not an ELF file");
  memcpy(&ehdr_, bytes_.data(), sizeof ehdr_);
  if (ehdr_.e_ident[EI_CLASS] != ELFCLASS64 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB || ehdr_.e_machine != EM_X86_64)
    throw build_error(path + ": not an ELF64 x86-64 file");
  if (ehdr_.e_phnum && (ehdr_.e_phentsize != sizeof(Elf64_Phdr) ||
                        !inside(ehdr_.e_phoff, (uint64_t)ehdr_.e_phnum * sizeof(Elf64_Phdr), bytes_.size())))
    throw build_error(path + ": program headers outside the file");
  if (ehdr_.e_shnum && (ehdr_.e_shentsize != sizeof(Elf64_Shdr) ||
                        !inside(ehdr_.e_shoff, (uint64_t)ehdr_.e_shnum * sizeof(Elf64_Shdr), bytes_.size())))
    throw build_error(path + ": section headers outside the file");
  phdrs_.resize(ehdr_.e_phnum);
  if (ehdr_.e_phnum) memcpy(phdrs_.data(), bytes_.data() + ehdr_.e_phoff, phdrs_.size() * sizeof(Elf64_Phdr));
  shdrs_.resize(ehdr_.e_shnum);
  if (ehdr_.e_shnum) memcpy(shdrs_.data(), bytes_.data() + ehdr_.e_shoff, shdrs_.size() * sizeof(Elf64_Shdr));
  for (const auto &s : shdrs_) {
    if (s.sh_type != SHT_NOBITS && !inside(s.sh_offset, s.sh_size, bytes_.size()))
      throw build_error(path + ": a section lies outside the file");
    if (s.sh_type == SHT_SYMTAB) symtab_ = &s;
  }
  if (ehdr_.e_shstrndx >= shdrs_.size() && !shdrs_.empty()) throw build_error(path + ": bad section-name table");
}

std::string_view elf_file::section_name(const Elf64_Shdr &s) const {
  const Elf64_Shdr &names = shdrs_[ehdr_.e_shstrndx];
  if (s.sh_name >= names.sh_size) return {};
  const char *p = (const char *)bytes_.data() + names.sh_offset + s.sh_name;
  return std::string_view(p, strnlen(p, names.sh_size - s.sh_name));
}

const Elf64_Shdr *elf_file::section(std::string_view name) const {
  for (const auto &s : shdrs_)
    if (section_name(s) == name) return &s;
  return nullptr;
}

const Elf64_Sym &elf_file::symbol_at(const Elf64_Shdr &symtab, uint32_t index) const {
  if ((uint64_t)index * sizeof(Elf64_Sym) + sizeof(Elf64_Sym) > symtab.sh_size)
    throw build_error(path_ + ": symbol index out of range");
  return *(const Elf64_Sym *)(bytes_.data() + symtab.sh_offset + (uint64_t)index * sizeof(Elf64_Sym));
}

std::optional<Elf64_Sym> elf_file::symbol(std::string_view name) const {
  if (!symtab_ || symtab_->sh_link >= shdrs_.size()) return std::nullopt;
  const Elf64_Shdr &strtab = shdrs_[symtab_->sh_link];
  uint64_t count = symtab_->sh_size / sizeof(Elf64_Sym);
  for (uint64_t i = 1; i < count; i++) {
    Elf64_Sym sym;
    memcpy(&sym, bytes_.data() + symtab_->sh_offset + i * sizeof sym, sizeof sym);
    if (sym.st_name >= strtab.sh_size || sym.st_shndx == SHN_UNDEF) continue;
    const char *p = (const char *)bytes_.data() + strtab.sh_offset + sym.st_name;
    if (std::string_view(p, strnlen(p, strtab.sh_size - sym.st_name)) == name) return sym;
  }
  return std::nullopt;
}

Elf64_Sym elf_file::required_symbol(std::string_view name) const {
  auto sym = symbol(name);
  if (!sym) throw build_error(path_ + ": no symbol " + std::string(name));
  return *sym;
}

std::string elf_file::symbol_text(std::string_view name) const {
  auto sym = symbol(name);
  if (!sym || !sym->st_size) return {};
  const char *p = (const char *)bytes_at(sym->st_value, sym->st_size);
  return std::string(p, strnlen(p, sym->st_size));
}

const uint8_t *elf_file::bytes_at(uint64_t address, uint64_t size) const {
  for (const auto &s : shdrs_) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS) continue;
    if (address >= s.sh_addr && address - s.sh_addr <= s.sh_size && size <= s.sh_size - (address - s.sh_addr))
      return bytes_.data() + s.sh_offset + (address - s.sh_addr);
  }
  throw build_error(path_ + ": no file bytes at the address of a needed value");
}

}  // namespace tools
