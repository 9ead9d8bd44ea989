/*
 * Checks a buffer holding an x86-64 relocatable object and turns it into tables of sections and
 * symbols. open works in layers, from the header over the section table and names to symbols and
 * relocations, because each layer follows offsets and indices that an earlier one has bounded. The
 * first mismatch ends it with a reason in error. The other members read the finished tables.
 * Section bytes, headers and symbol entries point into the caller's buffer, which must outlive the
 * image unchanged.
 */
#include "tavik/elf_image.h"

#include <cstring>

namespace tavik::elf {
namespace {

// Avoids offset + size, which could wrap around. With a total of 1000 and offset 900, size 100
// fits and 101 does not; a size near 2^64 fails too, though the sum would wrap to a small number.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

}  // namespace

// The name must end with a NUL inside the table, so the search stops at the table's end. An offset
// may point into the middle of a longer name: in "\0abc\0", offset 2 gives "bc".
std::optional<std::string_view> image::string_at(const section& strtab, uint64_t offset) const {
  if (offset >= strtab.bytes.size()) return std::nullopt;
  const char* base = reinterpret_cast<const char*>(strtab.bytes.data());
  const void* nul = std::memchr(base + offset, 0, strtab.bytes.size() - offset);
  if (!nul) return std::nullopt;
  return std::string_view(base + offset, static_cast<const char*>(nul) - (base + offset));
}

std::optional<image> image::open(std::span<const uint8_t> file, std::string& error) {
  image img;
  img.file_ = file;
  if (file.size() < sizeof(Elf64_Ehdr)) return error = "file too short for an ELF header", std::nullopt;
  // The structures are read in place. With an aligned buffer, the later tests for file offsets
  // divisible by 8 are enough to align the tables too.
  if (reinterpret_cast<uintptr_t>(file.data()) % alignof(Elf64_Ehdr) != 0)
    return error = "file buffer misaligned", std::nullopt;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  img.ehdr_ = eh;
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) return error = "not an ELF file", std::nullopt;
  if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_ident[EI_DATA] != ELFDATA2LSB ||
      eh->e_ident[EI_VERSION] != EV_CURRENT || eh->e_ident[EI_OSABI] != ELFOSABI_SYSV ||
      eh->e_ident[EI_ABIVERSION] != 0)
    return error = "not a little-endian ELF64 System V object", std::nullopt;
  if (eh->e_type != ET_REL) return error = "not a relocatable object", std::nullopt;
  if (eh->e_machine != EM_X86_64) return error = "not an x86-64 object", std::nullopt;
  if (eh->e_version != EV_CURRENT || eh->e_ehsize != sizeof(Elf64_Ehdr) || eh->e_phnum != 0 ||
      eh->e_shentsize != sizeof(Elf64_Shdr))
    return error = "unexpected ELF header values", std::nullopt;
  // ELF's extended numbering, which stores 0 here and the real count in section 0, is refused as
  // well.
  if (eh->e_shnum == 0 || eh->e_shnum >= SHN_LORESERVE) return error = "bad section count", std::nullopt;
  if (eh->e_shoff % 8 != 0 || !fits(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr), file.size()))
    return error = "section header table outside the file", std::nullopt;
  if (eh->e_shstrndx == SHN_UNDEF || eh->e_shstrndx >= eh->e_shnum)
    return error = "bad section name table index", std::nullopt;

  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  img.sections_.resize(eh->e_shnum);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    section& s = img.sections_[i];
    s.index = i;
    s.header = &sh[i];
    // NOBITS sections occupy no file bytes, so their bytes stay empty and their size is found only
    // in the header.
    if (sh[i].sh_type != SHT_NOBITS && sh[i].sh_type != SHT_NULL) {
      if (!fits(sh[i].sh_offset, sh[i].sh_size, file.size()))
        return error = "section " + std::to_string(i) + " outside the file", std::nullopt;
      s.bytes = file.subspan(sh[i].sh_offset, sh[i].sh_size);
    }
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
    // is refused. 0 and 1 both mean no constraint.
    if (sh[i].sh_addralign > 1 && (sh[i].sh_addralign & (sh[i].sh_addralign - 1)) != 0)
      return error = "section " + std::to_string(i) + " has a bad alignment", std::nullopt;
    if (sh[i].sh_addralign > 4096) return error = "section " + std::to_string(i) + " over-aligned", std::nullopt;
  }
  const section& names = img.sections_[eh->e_shstrndx];
  if (names.header->sh_type != SHT_STRTAB) return error = "section name table is not a string table", std::nullopt;
  // Needs a second pass, since the name table may come after the sections it names.
  for (auto& s : img.sections_) {
    auto n = img.string_at(names, s.header->sh_name);
    if (!n) return error = "section " + std::to_string(s.index) + " has a bad name", std::nullopt;
    s.name = *n;
  }
  for (auto& s : img.sections_) {
    if (s.header->sh_type != SHT_SYMTAB) continue;
    if (img.symtab_index_ >= 0) return error = "more than one symbol table", std::nullopt;
    img.symtab_index_ = int(s.index);
  }
  if (!img.symtab()) return error = "no symbol table", std::nullopt;
  const section& st = *img.symtab();
  // An entry takes 24 bytes, so 72 bytes hold three symbols and 70 are refused.
  if (st.header->sh_entsize != sizeof(Elf64_Sym) || st.bytes.size() % sizeof(Elf64_Sym) != 0 ||
      st.header->sh_offset % 8 != 0)
    return error = "malformed symbol table", std::nullopt;
  if (st.header->sh_link == 0 || st.header->sh_link >= img.sections_.size() ||
      img.sections_[st.header->sh_link].header->sh_type != SHT_STRTAB)
    return error = "symbol table without a string table", std::nullopt;
  const section& strtab = img.sections_[st.header->sh_link];
  const auto* syms = reinterpret_cast<const Elf64_Sym*>(st.bytes.data());
  size_t nsym = st.bytes.size() / sizeof(Elf64_Sym);
  img.symbols_.resize(nsym);
  for (size_t i = 0; i < nsym; ++i) {
    symbol& y = img.symbols_[i];
    y.index = static_cast<unsigned>(i);
    y.entry = &syms[i];
    auto n = img.string_at(strtab, syms[i].st_name);
    if (!n) return error = "symbol " + std::to_string(i) + " has a bad name", std::nullopt;
    y.name = *n;
    uint16_t shndx = syms[i].st_shndx;
    // Common symbols pass here only to get their own message below. Other reserved indices fail,
    // being above any accepted section count. Each symbol kept is thus undefined, absolute or in
    // an existing section.
    if (shndx != SHN_UNDEF && shndx != SHN_ABS && shndx != SHN_COMMON && shndx >= img.sections_.size())
      return error = "symbol " + std::string(y.name) + " in a missing section", std::nullopt;
    if (shndx == SHN_COMMON) return error = "common symbol " + std::string(y.name), std::nullopt;
  }
  for (auto& s : img.sections_) {
    if (s.header->sh_type == SHT_REL) return error = "REL relocations are not used on x86-64", std::nullopt;
    if (s.header->sh_type != SHT_RELA) continue;
    if (s.header->sh_entsize != sizeof(Elf64_Rela) || s.bytes.size() % sizeof(Elf64_Rela) != 0 ||
        s.header->sh_offset % 8 != 0)
      return error = "malformed relocation section " + std::string(s.name), std::nullopt;
    if (s.header->sh_link != st.index) return error = std::string(s.name) + " not linked to the symbol table", std::nullopt;
    // sh_info names the section to be patched. The offsets and symbol indices inside the entries
    // are not looked at here; whoever applies them has to bound them.
    if (s.header->sh_info == 0 || s.header->sh_info >= img.sections_.size())
      return error = std::string(s.name) + " patches a missing section", std::nullopt;
  }
  // The section table must not overlap the contents it describes.
  if (img.content_end() > eh->e_shoff) return error = "section contents overlap the section table", std::nullopt;
  return img;
}

// Returns the first match in index order, or null; section 0 is the reserved null entry and is
// skipped.
const section* image::find(std::string_view name) const {
  for (auto& s : sections_)
    if (s.index != 0 && s.name == name) return &s;
  return nullptr;
}

// Takes only a section that open accepted as RELA, as the type is not tested again; 48 bytes give
// two entries.
std::span<const Elf64_Rela> image::relocations(const section& rela) const {
  return {reinterpret_cast<const Elf64_Rela*>(rela.bytes.data()), rela.bytes.size() / sizeof(Elf64_Rela)};
}

// Starts from the 64-byte file header, so an object without contents gives 64. Sections ending at
// 164 and 250 give 250. The sums cannot wrap, because open bounds each section before it calls
// this.
uint64_t image::content_end() const {
  uint64_t end = sizeof(Elf64_Ehdr);
  for (auto& s : sections_)
    if (s.header->sh_type != SHT_NOBITS && s.header->sh_type != SHT_NULL)
      end = std::max<uint64_t>(end, s.header->sh_offset + s.header->sh_size);
  return end;
}

}  // namespace tavik::elf
