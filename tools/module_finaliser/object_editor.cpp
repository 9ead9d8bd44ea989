/*
 * Holds a relocatable x86-64 ELF object as plain lists of sections and symbols, so that entries
 * can be inserted without the caller patching the references inside it. The constructor converts
 * ELF numbering to zero-based indexes into those lists, the insert methods keep stored references
 * in step, and write() converts back and lays out a new file. The symbol table and both string
 * tables are not kept as sections but rebuilt at the end. Symbols must stay with locals first,
 * which write() checks.
 */
#include "object_editor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace module_finaliser {

object_editor::object_editor(const tavik::elf::image& img) {
  const auto& secs = img.sections();
  const unsigned symtab = img.symtab()->index;
  const unsigned strtab = img.symtab()->header->sh_link;
  const unsigned shstrtab = img.header().e_shstrndx;
  std::map<unsigned, int> index;  // ELF index -> sections_ index
  for (auto& s : secs) {
    if (s.index == 0 || s.index == symtab || s.index == strtab || s.index == shstrtab) continue;
    index[s.index] = static_cast<int>(sections_.size());
    section out;
    out.name = std::string(s.name);
    out.header = *s.header;
    out.data.assign(s.bytes.begin(), s.bytes.end());
    sections_.push_back(std::move(out));
  }
  auto mapped = [&](unsigned i) { return index.count(i) ? index[i] : -1; };
  // A second pass, because a section may refer to one that comes after it and the index map has to
  // be complete first.
  for (auto& s : secs) {
    if (!index.count(s.index)) continue;
    section& out = sections_[index[s.index]];
    if (s.header->sh_type == SHT_RELA) {
      out.target = mapped(s.header->sh_info);
      if (out.target < 0) throw std::runtime_error("relocations of a missing section");
      for (auto& r : img.relocations(s)) {
        Elf64_Rela e = r;
        // The null symbol is not kept, so ELF symbol 5 becomes index 4. Index 0 is then a real
        // symbol, which is why ELF's "no symbol" needs a marker of its own, UINT32_MAX.
        uint32_t sym = ELF64_R_SYM(r.r_info);
        if (sym >= img.symbols().size()) throw std::runtime_error("relocation names a missing symbol");
        e.r_info = ELF64_R_INFO(sym == 0 ? 0 : sym - 1, ELF64_R_TYPE(r.r_info));  // 0 stays "no symbol" below
        if (sym == 0) e.r_info = ELF64_R_INFO(UINT32_MAX, ELF64_R_TYPE(r.r_info));
        out.relocations.push_back(e);
      }
      // The decoded list replaces the raw bytes, and write() encodes from it.
      out.data.clear();
    } else if (s.header->sh_link) {
      out.link = mapped(s.header->sh_link);
    }
  }
  for (auto& y : img.symbols()) {
    if (y.index == 0) continue;
    symbol out;
    out.name = std::string(y.name);
    out.entry = *y.entry;
    uint16_t shndx = y.entry->st_shndx;
    // Undefined symbols and reserved values such as SHN_ABS name no section of the list. Their
    // st_shndx stays in the copied entry, from which write() takes it.
    if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE) out.section = mapped(shndx);
    symbols_.push_back(std::move(out));
  }
}

int object_editor::find_section(const std::string& name) const {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].name == name) return static_cast<int>(i);
  return -1;
}

// Gives the first match, or -1 when the section has no relocations.
int object_editor::relocations_of(int target) const {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].header.sh_type == SHT_RELA && sections_[i].target == target) return static_cast<int>(i);
  return -1;
}

// Inserts ahead of index `before`, or at the end when it is negative. References at or above that
// position move up by one: on insertion at 3, 2 stays and 3 becomes 4. Indexes the caller still
// holds from there on are out of date, and so are references into the section list.
int object_editor::insert_section(int before, section s) {
  int at = before < 0 ? static_cast<int>(sections_.size()) : before;
  auto shift = [&](int& i) {
    if (i >= at) ++i;
  };
  for (auto& x : sections_) {
    shift(x.target);
    shift(x.link);
  }
  for (auto& y : symbols_) shift(y.section);
  // The new section's target is given in the numbering before the insertion, so it shifts like the
  // others.
  shift(s.target);
  sections_.insert(sections_.begin() + at, std::move(s));
  return at;
}

int object_editor::insert_local_symbol(int before, symbol s) {
  int at = before;
  // Without a position the symbol goes after the leading locals, which keeps locals ahead of
  // globals as ELF requires. A caller that gives a position must keep that order itself.
  if (at < 0) {
    at = 0;
    while (at < static_cast<int>(symbols_.size()) && ELF64_ST_BIND(symbols_[at].entry.st_info) == STB_LOCAL) ++at;
  }
  for (auto& sec : sections_)
    for (auto& r : sec.relocations) {
      uint32_t sym = ELF64_R_SYM(r.r_info);
      if (sym != UINT32_MAX && static_cast<int>(sym) >= at) r.r_info = ELF64_R_INFO(sym + 1, ELF64_R_TYPE(r.r_info));
    }
  symbols_.insert(symbols_.begin() + at, std::move(s));
  return at;
}

// Finds the section's symbol or creates a nameless one. Creation renumbers the symbols behind it,
// so obtain the section symbols needed before storing any symbol index elsewhere.
int object_editor::section_symbol(int sec) {
  for (size_t i = 0; i < symbols_.size(); ++i)
    if (ELF64_ST_TYPE(symbols_[i].entry.st_info) == STT_SECTION && symbols_[i].section == sec)
      return static_cast<int>(i);
  symbol s;
  s.entry.st_info = ELF64_ST_INFO(STB_LOCAL, STT_SECTION);
  s.section = sec;
  return insert_local_symbol(-1, s);
}

namespace {

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void pad_to(std::vector<uint8_t>& out, uint64_t align) {
  // Rounds the size up to a multiple: 13 bytes at alignment 8 become 16. Alignments 0 and 1 add
  // nothing.
  if (align > 1) out.resize((out.size() + align - 1) / align * align, 0);
}
// Returns the string's offset. Tables start with one NUL, so offset 0 stands for the empty name.
uint32_t add_string(std::vector<uint8_t>& table, const std::string& s) {
  uint32_t at = static_cast<uint32_t>(table.size());
  put(table, s.c_str(), s.size() + 1);
  return at;
}

}  // namespace

std::vector<uint8_t> object_editor::write() const {
  // File order: each section followed by its relocations, then the tables.
  std::vector<int> order;
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].header.sh_type == SHT_RELA) continue;
    order.push_back(static_cast<int>(i));
    for (size_t j = 0; j < sections_.size(); ++j)
      if (sections_[j].header.sh_type == SHT_RELA && sections_[j].target == static_cast<int>(i))
        order.push_back(static_cast<int>(j));
  }
  std::vector<unsigned> elf_index(sections_.size());
  // Adds one for the null section header. With three sections they are numbered 1 to 3, and the
  // tables follow as 4, 5 and 6. The emit calls below must keep this order, since each appends the
  // next header.
  for (size_t k = 0; k < order.size(); ++k) elf_index[order[k]] = static_cast<unsigned>(k + 1);
  const unsigned symtab_index = static_cast<unsigned>(order.size() + 1);
  const unsigned strtab_index = symtab_index + 1, shstrtab_index = symtab_index + 2;

  std::vector<uint8_t> strtab(1, 0), shstrtab(1, 0), symtab(sizeof(Elf64_Sym), 0);
  unsigned first_global = 0;
  for (size_t i = 0; i < symbols_.size(); ++i) {
    Elf64_Sym e = symbols_[i].entry;
    e.st_name = symbols_[i].name.empty() ? 0 : add_string(strtab, symbols_[i].name);
    if (symbols_[i].section >= 0) e.st_shndx = static_cast<uint16_t>(elf_index[symbols_[i].section]);
    // The null symbol shifts positions by one, so a stored value is at least 1 and 0 can mean that
    // no global has been met. The symbol table's sh_info needs this number; with locals only, it
    // is one past the last symbol.
    if (ELF64_ST_BIND(e.st_info) != STB_LOCAL && !first_global) first_global = static_cast<unsigned>(i + 1);
    if (ELF64_ST_BIND(e.st_info) == STB_LOCAL && first_global) throw std::runtime_error("local symbol after globals");
    put(symtab, &e, sizeof e);
  }
  if (!first_global) first_global = static_cast<unsigned>(symbols_.size() + 1);

  std::vector<uint8_t> out(sizeof(Elf64_Ehdr), 0);
  std::vector<Elf64_Shdr> headers(1);
  // Size and offset come from the data as it is now, not from the old header. A NOBITS section has
  // no bytes in the file, so its header keeps the size it was read with.
  auto emit = [&](const std::string& name, Elf64_Shdr h, const std::vector<uint8_t>& data) {
    h.sh_name = add_string(shstrtab, name);
    if (h.sh_type != SHT_NOBITS) {
      pad_to(out, std::max<uint64_t>(h.sh_addralign, 1));
      h.sh_offset = out.size();
      put(out, data.data(), data.size());
      h.sh_size = data.size();
    } else {
      h.sh_offset = out.size();
    }
    headers.push_back(h);
  };
  for (int i : order) {
    const section& s = sections_[i];
    Elf64_Shdr h = s.header;
    if (h.sh_type == SHT_RELA) {
      std::vector<uint8_t> data;
      for (auto r : s.relocations) {
        uint32_t sym = ELF64_R_SYM(r.r_info);
        // Works on a copy and undoes the constructor's shift: index 4 becomes symbol 5 again, and
        // the marker becomes 0.
        r.r_info = ELF64_R_INFO(sym == UINT32_MAX ? 0 : sym + 1, ELF64_R_TYPE(r.r_info));
        put(data, &r, sizeof r);
      }
      h.sh_link = symtab_index;
      h.sh_info = elf_index[s.target];
      emit(s.name, h, data);
    } else {
      if (s.link >= 0) h.sh_link = elf_index[s.link];
      emit(s.name, h, s.data);
    }
  }
  Elf64_Shdr sh{};
  sh.sh_type = SHT_SYMTAB;
  sh.sh_addralign = 8;
  sh.sh_entsize = sizeof(Elf64_Sym);
  sh.sh_link = strtab_index;
  sh.sh_info = first_global;
  emit(".symtab", sh, symtab);
  Elf64_Shdr st{};
  st.sh_type = SHT_STRTAB;
  st.sh_addralign = 1;
  emit(".strtab", st, strtab);
  // The table's own name must go in before its size and bytes are taken, or the name offset would
  // lie past its end.
  uint32_t shstr_name = add_string(shstrtab, ".shstrtab");
  Elf64_Shdr ss{};
  ss.sh_type = SHT_STRTAB;
  ss.sh_addralign = 1;
  ss.sh_name = shstr_name;
  ss.sh_offset = out.size();
  ss.sh_size = shstrtab.size();
  put(out, shstrtab.data(), shstrtab.size());
  headers.push_back(ss);

  pad_to(out, 8);
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_SYSV;
  eh.e_type = ET_REL;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_shoff = out.size();
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<uint16_t>(headers.size());
  eh.e_shstrndx = static_cast<uint16_t>(shstrtab_index);
  // The header fills the space reserved at the start of the file, as the offset of the section
  // headers is known only now.
  std::memcpy(out.data(), &eh, sizeof eh);
  put(out, headers.data(), headers.size() * sizeof(Elf64_Shdr));
  return out;
}

}  // namespace module_finaliser
