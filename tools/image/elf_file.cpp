/*
 * Loads an ELF64 file into memory, refuses a malformed one in the constructor, and then answers
 * lookups of sections, symbols and addresses from that single copy. The constructor copies out the
 * header and both tables and checks them in order, later tests relying on earlier ones. The
 * lookups then read through offsets already known to lie inside the file. Symbol searches use two
 * table pointers set together by the constructor, both null when there is no symbol table. Free
 * functions beside the class read and write whole files and compare output names with input names.
 */
#include "elf_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tools {

std::vector<uint8_t> read_file(const std::string &path) {
  // Checked before opening: a FIFO would block the open, and a device would
  // be read without end.
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted and the checks below see
  // its target.
  if (stat(path.c_str(), &st) != 0) throw build_error(path + ": cannot open: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw build_error(path + ": is a directory");
  if (!S_ISREG(st.st_mode)) throw build_error(path + ": is not a regular file");
  // The payload records the kernel's size in 32 bits; nothing larger can be an input.
  if ((uint64_t)st.st_size > UINT32_MAX) throw build_error(path + ": is larger than 4 GiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw build_error(path + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) throw build_error(path + ": cannot read");
  return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  // Opening truncates, so old content is lost before the first byte is written; check_outputs has
  // to run earlier to protect an input.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  if (!out) throw build_error(path + ": cannot write");
}

namespace {

// equivalent compares the files themselves, so it sees through hard and symbolic links, but both
// must exist. For an output not yet created, the resolved paths are compared instead: with d
// present, d/./a and d/a match. A path that cannot be resolved counts as different.
bool same_file(const std::string &a, const std::string &b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

}  // namespace

void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs) {
  for (size_t i = 0; i < outputs.size(); i++) {
    for (const auto &in : inputs)
      if (same_file(outputs[i], in)) throw build_error(outputs[i] + ": output names the input " + in);
    // Starting j below i compares each pair of outputs once and never an output with itself.
    for (size_t j = 0; j < i; j++)
      if (same_file(outputs[i], outputs[j])) throw build_error(outputs[i] + ": named for two outputs");
  }
}

std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::string hex(uint64_t v) {
  // The longest result is "0x", 16 digits and a NUL, 19 bytes.
  char text[24];
  snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
  return text;
}

namespace {
// Testing offset first keeps total - offset from wrapping, and offset + size, which could wrap, is
// never formed. With total 100, offset 96 and size 8, 8 exceeds the 4 bytes left and the answer is
// false. An empty range at the very end passes.
bool inside(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }
}  // namespace

build_error elf_file::error(const std::string &rule) const { return build_error(path_ + ": " + rule); }

build_error elf_file::segment_error(size_t index, const std::string &rule) const {
  return error("segment " + std::to_string(index) + ": " + rule);
}

// The index comes from pointer subtraction, so s must be an element of shdrs_ itself, not a copy
// of one.
build_error elf_file::section_error(const Elf64_Shdr &s, const std::string &rule) const {
  std::string where = "section " + std::to_string(&s - shdrs_.data());
  // The names are readable once the constructor has checked their table.
  if (names_checked_) where += " (" + std::string(section_name(s)) + ")";
  return error(where + ": " + rule);
}

elf_file::elf_file(const std::string &path) : elf_file(path, read_file(path)) {}

elf_file::elf_file(std::string path, std::vector<uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
  // The size test comes first so that neither memcmp nor the header copy reads past a short file.
  if (bytes_.size() < sizeof(Elf64_Ehdr) || memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    throw error("not an ELF file");
  memcpy(&ehdr_, bytes_.data(), sizeof ehdr_);
  if (ehdr_.e_ident[EI_CLASS] != ELFCLASS64 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB || ehdr_.e_machine != EM_X86_64)
    throw error("not an ELF64 x86-64 file");
  // A count of zero skips the test, as the table's offset and entry size then mean nothing. The
  // 16-bit count is widened before multiplying, so the product cannot wrap.
  if (ehdr_.e_phnum && (ehdr_.e_phentsize != sizeof(Elf64_Phdr) ||
                        !inside(ehdr_.e_phoff, (uint64_t)ehdr_.e_phnum * sizeof(Elf64_Phdr), bytes_.size())))
    throw error("program headers outside the file");
  if (ehdr_.e_shnum && (ehdr_.e_shentsize != sizeof(Elf64_Shdr) ||
                        !inside(ehdr_.e_shoff, (uint64_t)ehdr_.e_shnum * sizeof(Elf64_Shdr), bytes_.size())))
    throw error("section headers outside the file");
  phdrs_.resize(ehdr_.e_phnum);
  if (ehdr_.e_phnum) memcpy(phdrs_.data(), bytes_.data() + ehdr_.e_phoff, phdrs_.size() * sizeof(Elf64_Phdr));
  shdrs_.resize(ehdr_.e_shnum);
  if (ehdr_.e_shnum) memcpy(shdrs_.data(), bytes_.data() + ehdr_.e_shoff, shdrs_.size() * sizeof(Elf64_Shdr));

  for (size_t i = 0; i < phdrs_.size(); i++) {
    const Elf64_Phdr &ph = phdrs_[i];
    if (!inside(ph.p_offset, ph.p_filesz, bytes_.size()))
      throw segment_error(i, "file bytes " + hex(ph.p_offset) + "+" + hex(ph.p_filesz) + " lie outside the file");
    if (ph.p_type == PT_LOAD && ph.p_memsz < ph.p_filesz)
      throw segment_error(i, "memory size " + hex(ph.p_memsz) + " is below its file size " + hex(ph.p_filesz));
  }
  if (!shdrs_.empty()) {
    if (ehdr_.e_shstrndx >= shdrs_.size() || shdrs_[ehdr_.e_shstrndx].sh_type != SHT_STRTAB)
      throw error("section-name index " + std::to_string(ehdr_.e_shstrndx) + " is not a string table");
    const Elf64_Shdr &names = shdrs_[ehdr_.e_shstrndx];
    if (!inside(names.sh_offset, names.sh_size, bytes_.size()))
      throw error("section-name table " + hex(names.sh_offset) + "+" + hex(names.sh_size) + " lies outside the file");
    // Set before the loop below, so that its messages can already give section names.
    names_checked_ = true;
  }
  for (const auto &s : shdrs_) {
    // A SHT_NOBITS section such as .bss takes no file space, so its size may exceed the file.
    if (s.sh_type != SHT_NOBITS && !inside(s.sh_offset, s.sh_size, bytes_.size()))
      throw section_error(s, "contents " + hex(s.sh_offset) + "+" + hex(s.sh_size) + " lie outside the file");
  }
  for (const auto &s : shdrs_) {
    if (s.sh_type != SHT_SYMTAB) continue;
    if (s.sh_entsize != sizeof(Elf64_Sym)) throw section_error(s, "symbol entries are not 24 bytes");
    strtab_ = &linked(s, "sh_link", s.sh_link, SHT_STRTAB);
    // Points into shdrs_, which must not be resized from here on. If there are several symbol
    // tables, the last one is kept.
    symtab_ = &s;
  }
}

const Elf64_Shdr &elf_file::linked(const Elf64_Shdr &from, const char *link, uint32_t index, uint32_t type) const {
  // Index 0 is the reserved null section, which in a link means there is none.
  if (index == 0 || index >= shdrs_.size())
    throw section_error(from, std::string(link) + " " + std::to_string(index) + " names no section");
  const Elf64_Shdr &to = shdrs_[index];
  const char *wanted = type == SHT_STRTAB   ? "a string table"
                       : type == SHT_SYMTAB ? "a symbol table"
                                            : "a section with file contents";
  bool ok = type == SHT_PROGBITS ? to.sh_type != SHT_NOBITS && to.sh_type != SHT_NULL : to.sh_type == type;
  if (!ok) throw section_error(from, std::string(link) + " " + std::to_string(index) + " is not " + wanted);
  return to;
}

std::string_view elf_file::section_name(const Elf64_Shdr &s) const {
  if (shdrs_.empty()) return {};
  const Elf64_Shdr &names = shdrs_[ehdr_.e_shstrndx];
  // A name offset beyond the table gives an empty name, not an error. The view returned points
  // into bytes_ and lives no longer than this object.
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
  // Widening to 64 bits keeps a large index from wrapping. A 48-byte table holds indexes 0 and 1;
  // index 2 would need 72 bytes and throws.
  if ((uint64_t)index * sizeof(Elf64_Sym) + sizeof(Elf64_Sym) > symtab.sh_size)
    throw section_error(symtab, "symbol index " + std::to_string(index) + " out of range");
  return *(const Elf64_Sym *)(bytes_.data() + symtab.sh_offset + (uint64_t)index * sizeof(Elf64_Sym));
}

std::optional<Elf64_Sym> elf_file::symbol(std::string_view name) const {
  if (!symtab_) return std::nullopt;
  uint64_t count = symtab_->sh_size / sizeof(Elf64_Sym);
  // Entry 0 is the reserved null symbol. Undefined symbols are skipped, and the first defined
  // match in table order wins, whatever its binding.
  for (uint64_t i = 1; i < count; i++) {
    Elf64_Sym sym;
    memcpy(&sym, bytes_.data() + symtab_->sh_offset + i * sizeof sym, sizeof sym);
    if (sym.st_name >= strtab_->sh_size || sym.st_shndx == SHN_UNDEF) continue;
    const char *p = (const char *)bytes_.data() + strtab_->sh_offset + sym.st_name;
    if (std::string_view(p, strnlen(p, strtab_->sh_size - sym.st_name)) == name) return sym;
  }
  return std::nullopt;
}

Elf64_Sym elf_file::required_symbol(std::string_view name) const {
  auto sym = symbol(name);
  if (!sym) throw error("no symbol " + std::string(name));
  return *sym;
}

std::string elf_file::symbol_text(std::string_view name) const {
  auto sym = symbol(name);
  if (!sym || !sym->st_size) return {};
  // A symbol that has a size but no file bytes, as in .bss, throws here and does not give an empty
  // text.
  const char *p = (const char *)bytes_at(sym->st_value, sym->st_size, name);
  return std::string(p, strnlen(p, sym->st_size));
}

const uint8_t *elf_file::bytes_at(uint64_t address, uint64_t size, std::string_view what) const {
  for (const auto &s : shdrs_) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS) continue;
    // The range must fit in one section; two adjoining sections are not joined. For a section at
    // 0x1000 of size 0x100, address 0x10f0 with size 0x10 just fits, while size 0x11 moves on to
    // the next section.
    if (address >= s.sh_addr && address - s.sh_addr <= s.sh_size && size <= s.sh_size - (address - s.sh_addr))
      return bytes_.data() + s.sh_offset + (address - s.sh_addr);
  }
  throw error("symbol " + std::string(what) + ": no file bytes at " + hex(address) + "+" + hex(size));
}

}  // namespace tools
