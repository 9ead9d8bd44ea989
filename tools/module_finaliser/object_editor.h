// An editable copy of a relocatable object: sections, symbols and
// relocations that can be added to, and written out again with every
// relocation section directly after the section it patches and the section
// header table last.
#pragma once
#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavik/elf_image.h"

namespace module_finaliser {

class object_editor {
 public:
  explicit object_editor(const tavik::elf::image& img);

  struct section {
    std::string name;
    Elf64_Shdr header{};
    std::vector<uint8_t> data;
    int link = -1;  // index in sections() of sh_link's section (SHF_LINK_ORDER), or -1
    // For RELA sections: the patched section (index in sections()) and the
    // entries, whose symbol field is an index in symbols().
    int target = -1;
    std::vector<Elf64_Rela> relocations;
  };
  struct symbol {
    std::string name;
    Elf64_Sym entry{};
    int section = -1;  // index in sections(); -1 keeps entry.st_shndx (UNDEF, ABS)
  };

  std::vector<section>& sections() { return sections_; }
  std::vector<symbol>& symbols() { return symbols_; }
  int find_section(const std::string& name) const;
  // The relocation section of `target`, or -1.
  int relocations_of(int target) const;

  // Inserts a section before `before` (end when -1) and returns its index;
  // indices at or after it move up by one.
  int insert_section(int before, section s);
  // A local symbol placed before symbol `before` (end of the locals when -1).
  int insert_local_symbol(int before, symbol s);
  // The STT_SECTION symbol of a section, made when missing.
  int section_symbol(int sec);

  std::vector<uint8_t> write() const;

 private:
  std::vector<section> sections_;
  std::vector<symbol> symbols_;  // without the null symbol; index i is ELF index i + 1
};

}  // namespace module_finaliser
