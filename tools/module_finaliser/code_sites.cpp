/*
 * Edits a module object in memory, adding symbols for the padding ahead of functions and tables
 * that list where its code calls or jumps to particular targets. Sites are found from relocations:
 * the bytes before a relocated field tell whether it belongs to a call or a jump, and the symbol's
 * name decides which table the site joins. Collection finishes before the first table is inserted,
 * because insertions renumber the object's sections and symbols.
 */
#include "code_sites.h"

#include <cstring>
#include <string_view>

namespace module_finaliser {

namespace {

bool is_exec(const object_editor::section& s) {
  return s.header.sh_type == SHT_PROGBITS && (s.header.sh_flags & SHF_EXECINSTR);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct site {
  int section;
  uint64_t offset;
  std::string key;  // .static_call_sites: the trampoline's name
};

// The first byte of the jump or call whose rel32 field starts at `field`.
bool instruction_start(const std::vector<uint8_t>& code, uint64_t field, uint64_t& start, bool& is_call) {
  // 0xe8 is call and 0xe9 is jmp, each one byte ahead of its field: a field at 0x11 after an 0xe8
  // gives start 0x10 and is_call true.
  if (field >= 1 && (code[field - 1] == 0xe8 || code[field - 1] == 0xe9)) {
    start = field - 1;
    is_call = code[field - 1] == 0xe8;
    return true;
  }
  // The two-byte conditional jumps, 0f 80 to 0f 8f, start two bytes ahead of the field. Fields of
  // other instructions, such as an address load, match neither form and are passed over by the
  // caller.
  if (field >= 2 && code[field - 2] == 0x0f && (code[field - 1] & 0xf0) == 0x80) {
    start = field - 2;
    is_call = false;
    return true;
  }
  return false;
}

}  // namespace

void add_padding_symbols(object_editor& obj) {
  for (size_t i = 0; i < obj.symbols().size(); ++i) {
    // A copy, since the insertion below moves the symbols.
    auto y = obj.symbols()[i];
    if (ELF64_ST_TYPE(y.entry.st_info) != STT_FUNC || y.section < 0) continue;
    if (y.name == "init_module" || y.name == "cleanup_module" || starts_with(y.name, "__pfx_")) continue;
    const auto& code = obj.sections()[y.section].data;
    uint64_t v = y.entry.st_value;
    // Fewer than 16 bytes ahead of the function leave no room for padding, and the upper bound
    // keeps the scan within the section's data.
    if (v < 16 || v > code.size()) continue;
    bool padding = true;
    for (uint64_t k = v - 16; k < v; ++k) padding &= code[k] == 0x90;
    if (!padding) continue;
    object_editor::symbol p;
    p.name = "__pfx_" + y.name;
    p.entry.st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
    p.entry.st_value = v - 16;
    p.entry.st_size = 16;
    p.section = y.section;
    bool local = ELF64_ST_BIND(y.entry.st_info) == STB_LOCAL;
    // The label of a local function goes directly before it, that of a global one after the
    // leading local symbols. Either way the function moves up one when the label lands at or
    // before i, and without the extra step it would be visited again and labelled twice. A local
    // function at 7 moves to 8, i becomes 8, and the loop goes on at 9.
    int at = obj.insert_local_symbol(local ? static_cast<int>(i) : -1, p);
    if (at <= static_cast<int>(i)) ++i;
  }
}

void add_site_tables(object_editor& obj) {
  std::vector<site> retpoline, returns, calls, static_calls;
  for (size_t t = 0; t < obj.sections().size(); ++t) {
    const auto& text = obj.sections()[t];
    if (!is_exec(text)) continue;
    int rel = obj.relocations_of(static_cast<int>(t));
    if (rel < 0) continue;
    for (const auto& r : obj.sections()[rel].relocations) {
      uint32_t type = ELF64_R_TYPE(r.r_info), sym = ELF64_R_SYM(r.r_info);
      if ((type != R_X86_64_PLT32 && type != R_X86_64_PC32) || sym == UINT32_MAX) continue;
      const std::string& name = obj.symbols()[sym].name;
      uint64_t start = 0;
      bool is_call = false;
      if (!instruction_start(text.data, r.r_offset, start, is_call)) continue;
      site s{static_cast<int>(t), start, {}};
      if (name == "__x86_return_thunk") returns.push_back(s);
      else if (starts_with(name, "__x86_indirect_thunk_")) retpoline.push_back(s);
      else if (name == "__fentry__") continue;
      else if (starts_with(name, "__SCT__")) {
        // A call of a trampoline is listed in both tables, while a jump to one is listed as a
        // static call only.
        s.key = name;
        static_calls.push_back(s);
        if (is_call) calls.push_back(s);
      } else if (is_call) calls.push_back(s);
    }
  }

  auto undefined_symbol = [&](const std::string& n) {
    for (size_t i = 0; i < obj.symbols().size(); ++i)
      if (obj.symbols()[i].name == n && obj.symbols()[i].section < 0) return static_cast<int>(i);
    return 0;
  };
  auto make = [&](const char* name, const std::vector<site>& sites, bool writable, const char* before) {
    if (sites.empty()) return;
    for (const auto& s : sites) obj.section_symbol(s.section);  // before any index is taken
    object_editor::section table;
    table.name = name;
    table.header.sh_type = SHT_PROGBITS;
    table.header.sh_flags = SHF_ALLOC | (writable ? SHF_WRITE : 0);
    table.header.sh_addralign = 1;
    object_editor::section rela;
    rela.name = std::string(".rela") + name;
    rela.header.sh_type = SHT_RELA;
    rela.header.sh_flags = SHF_INFO_LINK;
    rela.header.sh_addralign = 8;
    rela.header.sh_entsize = sizeof(Elf64_Rela);
    for (const auto& s : sites) {
      // The loop above has already created these symbols, so this is a plain lookup. A creation
      // here would renumber symbols while the pending relocations, not yet in the object, kept
      // their old indexes.
      int sec_sym = obj.section_symbol(s.section);
      Elf64_Rela r{};
      r.r_offset = table.data.size();
      r.r_info = ELF64_R_INFO(sec_sym, R_X86_64_PC32);
      // With the site's offset as addend, the linker stores section + offset - entry address,
      // which is the distance from the entry to the site.
      r.r_addend = static_cast<int64_t>(s.offset);
      rela.relocations.push_back(r);
      table.data.resize(table.data.size() + 4, 0);
      // A static-call entry is 8 bytes: the site, then the trampoline with addend 0. The other
      // tables have 4-byte entries.
      if (!s.key.empty()) {
        Elf64_Rela k{};
        k.r_offset = table.data.size();
        k.r_info = ELF64_R_INFO(undefined_symbol(s.key), R_X86_64_PC32);
        rela.relocations.push_back(k);
        table.data.resize(table.data.size() + 4, 0);
      }
    }
    // With neither anchor present the index is negative, and insert_section appends.
    int at = obj.find_section(before);
    if (at < 0) at = obj.find_section("__versions");
    int idx = obj.insert_section(at, std::move(table));
    rela.target = idx;
    obj.insert_section(idx + 1, std::move(rela));
  };
  // Tables sharing an anchor end up in the order of these calls, as each goes directly before it.
  make(".static_call_sites", static_calls, true, ".gnu.linkonce.this_module");
  make(".retpoline_sites", retpoline, false, "__ksymtab_strings");
  make(".return_sites", returns, false, "__ksymtab_strings");
  make(".call_sites", calls, false, "__ksymtab_strings");
}

}  // namespace module_finaliser
