// Small ELF64 x86-64 executables written from a description, for tests of
// the unpacker and the image build: program headers with their bytes, and
// optionally sections with symbols and relocations.
#pragma once
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixture {

struct segment {
  uint32_t type = PT_LOAD;
  uint64_t paddr = 0x1000000;
  uint64_t align = 0x200000;
  std::vector<uint8_t> bytes;
  uint64_t offset = 0;  // file offset; 0: placed after the previous one
  uint64_t memsz = 0;   // 0: the size of bytes
};

struct symbol {
  std::string name;
  uint64_t value;
  uint16_t shndx = 1;  // the first section; SHN_ABS for an absolute value
};

struct relocation {
  uint64_t offset;  // link-time virtual address of the field
  uint32_t type;
  uint32_t symbol;  // index into symbols (1-based; 0 is the null symbol)
  int64_t addend = 0;
};

struct elf_description {
  uint16_t machine = EM_X86_64;
  uint8_t elf_class = ELFCLASS64;
  uint64_t entry = 0x1000000;
  std::vector<segment> segments;
  // One allocated section over the first segment, with these symbols and
  // relocations, when any is given.
  std::vector<symbol> symbols;
  std::vector<relocation> relocations;
  uint64_t section_vaddr = 0xffffffff81000000ull;
  uint16_t phnum_override = 0;
  // false: no relocation section, as a link without --emit-relocs leaves it.
  bool relocation_section = true;
};

inline void put_bytes(std::vector<uint8_t> &f, uint64_t at, const void *p, size_t n) {
  if (f.size() < at + n) f.resize(at + n);
  if (n) memcpy(f.data() + at, p, n);  // an empty vector's data() may be null
}

inline std::vector<uint8_t> build_elf(const elf_description &d) {
  std::vector<uint8_t> f(sizeof(Elf64_Ehdr) + d.segments.size() * sizeof(Elf64_Phdr));
  std::vector<Elf64_Phdr> phdrs;
  uint64_t at = f.size();
  for (const auto &s : d.segments) {
    at = s.offset ? s.offset : (at + 15) / 16 * 16;
    Elf64_Phdr ph{};
    ph.p_type = s.type;
    ph.p_flags = PF_R | PF_W | PF_X;
    ph.p_offset = at;
    ph.p_vaddr = s.paddr + 0xffffffff80000000ull;
    ph.p_paddr = s.paddr;
    ph.p_filesz = s.bytes.size();
    ph.p_memsz = s.memsz ? s.memsz : s.bytes.size();
    ph.p_align = s.align;
    phdrs.push_back(ph);
    put_bytes(f, at, s.bytes.data(), s.bytes.size());
    at += s.bytes.size();
  }
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = d.elf_class;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = d.machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = d.entry;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = d.phnum_override ? d.phnum_override : (uint16_t)phdrs.size();
  put_bytes(f, 0, &eh, sizeof eh);
  if (!phdrs.empty()) put_bytes(f, sizeof eh, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr));

  if (!d.symbols.empty() || !d.relocations.empty()) {
    // Sections: null, .text, .rela.text, .symtab, .strtab, .shstrtab.
    std::string shstr = std::string("\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0", 44);
    std::string str(1, '\0');
    std::vector<Elf64_Sym> syms(1);
    for (const auto &s : d.symbols) {
      Elf64_Sym sym{};
      sym.st_name = (uint32_t)str.size();
      str += s.name + '\0';
      sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
      sym.st_shndx = s.shndx;
      sym.st_value = s.value;
      syms.push_back(sym);
    }
    std::vector<Elf64_Rela> relas;
    for (const auto &r : d.relocations) relas.push_back({r.offset, ELF64_R_INFO(r.symbol, r.type), r.addend});
    auto append = [&f](const void *p, size_t n) {
      uint64_t o = (f.size() + 7) / 8 * 8;
      put_bytes(f, o, p, n);
      return o;
    };
    uint64_t rela_off = append(relas.data(), relas.size() * sizeof(Elf64_Rela));
    uint64_t sym_off = append(syms.data(), syms.size() * sizeof(Elf64_Sym));
    uint64_t str_off = append(str.data(), str.size());
    uint64_t shstr_off = append(shstr.data(), shstr.size());
    std::vector<Elf64_Shdr> sh(6);
    const segment &first = d.segments.at(0);
    sh[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, d.section_vaddr, phdrs[0].p_offset, first.bytes.size(), 0, 0, 16, 0};
    sh[2] = {7, SHT_RELA, SHF_INFO_LINK, 0, rela_off, relas.size() * sizeof(Elf64_Rela), 3, 1, 8, sizeof(Elf64_Rela)};
    if (!d.relocation_section) sh[2] = {7, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0};
    sh[3] = {18, SHT_SYMTAB, 0, 0, sym_off, syms.size() * sizeof(Elf64_Sym), 4, 1, 8, sizeof(Elf64_Sym)};
    sh[4] = {26, SHT_STRTAB, 0, 0, str_off, str.size(), 0, 0, 1, 0};
    sh[5] = {34, SHT_STRTAB, 0, 0, shstr_off, shstr.size(), 0, 0, 1, 0};
    uint64_t sh_off = append(sh.data(), sh.size() * sizeof(Elf64_Shdr));
    Elf64_Ehdr *e = (Elf64_Ehdr *)f.data();
    e->e_shoff = sh_off;
    e->e_shentsize = sizeof(Elf64_Shdr);
    e->e_shnum = (uint16_t)sh.size();
    e->e_shstrndx = 5;
  }
  return f;
}

}  // namespace fixture
