// Every module file the build makes, read with the loader's ELF reader and
// cross-checked with readelf and openssl: the layout rules all module files
// share. Module-specific contents are checked by each module's own tests.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "command_output.h"
#include "module_test_support.h"
#include "tavik/elf_image.h"
#include "tavik/host_export.h"
#include "tavik/module.h"
#include "tavik/module_file.h"

using namespace tavik;

namespace {

// Runs while the test program is still registering its tests, to supply the parameters at the
// bottom of this file. Each entry is a file name without `.ko`. The error code overload makes a
// directory that can't be opened give an empty list instead of an exception.
std::vector<std::string> module_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(TAVIK_TEST_MODULE_DIR, ec))
    if (e.path().extension() == ".ko") out.push_back(e.path().stem().string());
  // Directory order is unspecified; sorting keeps the order of the tests the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

using fixture::command_output;

// One instance per test and module. SetUp cuts the file into its ELF part and its signature and
// opens the ELF part, so the test bodies work on `elf`, `sig` and `img` and go back to `ko` only
// for the bytes behind them.
class module_file_format : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    path = test::module_path(GetParam());
    ko = test::read_bytes(path);
    auto split = module_file::split(ko);
    // A fatal failure in SetUp keeps the test body from running, which is why the tests
    // dereference `img` without checking it.
    ASSERT_TRUE(split);
    elf.assign(split->elf.begin(), split->elf.end());
    sig.assign(split->signature.begin(), split->signature.end());
    std::string err;
    auto i = elf::image::open(elf, err);
    ASSERT_TRUE(i) << err;
    img.emplace(*i);
  }
  // Tests compare the result with null before using it when a section may be absent.
  const elf::section* sec(const char* n) const { return img->find(n); }
  std::string path;
  std::vector<uint8_t> ko, elf, sig;
  std::optional<elf::image> img;
};

TEST_P(module_file_format, header_and_file_pieces) {
  const auto& h = img->header();
  EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(h.e_ident[EI_OSABI], ELFOSABI_SYSV);
  EXPECT_EQ(h.e_type, ET_REL);
  EXPECT_EQ(h.e_machine, EM_X86_64);
  EXPECT_EQ(h.e_entry, 0u);
  EXPECT_EQ(h.e_phoff, 0u);
  EXPECT_EQ(h.e_phnum, 0u);
  EXPECT_EQ(h.e_flags, 0u);
  EXPECT_EQ(h.e_ehsize, 64u);
  EXPECT_EQ(h.e_shentsize, 64u);
  // Section header table last in the ELF part; signature, trailer and magic after it.
  EXPECT_EQ(h.e_shoff + uint64_t(h.e_shnum) * 64, elf.size());
  // At most seven bytes of padding before the table. The subtraction is unsigned, so content
  // reaching past the table start would wrap to a huge value and fail as well.
  EXPECT_LT(h.e_shoff - img->content_end(), 8u);
  // The 12 and 28 are the trailer and the magic text, which together make the 40 bytes stepped
  // back below.
  EXPECT_EQ(ko.size(), elf.size() + sig.size() + 12 + 28);
  EXPECT_EQ(sig.size(), 681u);
  const uint8_t* t = ko.data() + ko.size() - 40;
  EXPECT_EQ(std::vector<uint8_t>(t, t + 8), (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 0}));
  // The trailer stores the signature length big-endian, unlike the ELF fields: bytes 0, 0, 2, 0xa9
  // give 2 * 256 + 169 = 681.
  EXPECT_EQ((t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]), 681);
  EXPECT_EQ(std::string(ko.end() - 28, ko.end()), "~Module signature appended~\n");
}

TEST_P(module_file_format, readelf_sees_the_same_sections_without_complaint) {
  int status = 0;
  // Standard error is merged in so that complaints land in the text searched below; -W keeps each
  // section on one line with its name uncut.
  std::string out = command_output("readelf -SW '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  std::istringstream lines(out);
  std::vector<std::string> names;
  for (std::string l; std::getline(lines, l);) {
    // Section lines look like "[ 5] .text ...". A line without a bracket pair, or with nothing
    // between the brackets, is passed over.
    auto open = l.find('['), close = l.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open + 2) continue;
    std::string idx = l.substr(open + 1, close - open - 1);
    // Only digits and padding may stand between the brackets, which drops the "[Nr]" column
    // heading.
    if (idx.find_first_not_of(" 0123456789") != std::string::npos || idx.find_first_not_of(' ') == std::string::npos)
      continue;
    std::istringstream rest(l.substr(close + 1));
    std::string name;
    rest >> name;
    // Section 0 has no name, so the word just read from its line is really its type. Leaving it
    // out is why the count and the indexes below are shifted by one.
    if (std::stoi(idx) == 0) continue;
    names.push_back(name);
  }
  ASSERT_EQ(names.size() + 1, img->sections().size()) << out;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], img->sections()[i + 1].name);
  std::string header = command_output("readelf -hW '" + path + "'");
  EXPECT_NE(header.find("REL (Relocatable file)"), std::string::npos);
  EXPECT_NE(header.find("Advanced Micro Devices X86-64"), std::string::npos);
}

TEST_P(module_file_format, each_relocation_section_follows_its_target) {
  for (auto& s : img->sections()) {
    if (s.header->sh_type != SHT_RELA) continue;
    // For a relocation section, sh_info holds the index of the section it patches and sh_link that
    // of the symbol table.
    const auto& target = img->sections()[s.header->sh_info];
    EXPECT_EQ(s.index, target.index + 1) << s.name;
    EXPECT_EQ(s.name, ".rela" + std::string(target.name));
    EXPECT_EQ(s.header->sh_flags, uint64_t(SHF_INFO_LINK)) << s.name;
    EXPECT_EQ(s.header->sh_entsize, 24u);
    EXPECT_EQ(s.header->sh_addralign, 8u);
    EXPECT_EQ(s.header->sh_link, img->symtab()->index);
  }
  // File order follows section order.
  uint64_t last = 0;
  for (auto& s : img->sections())
    if (s.index && s.header->sh_type != SHT_NOBITS) {
      // Section 0 and NOBITS sections take no room in the file, so their offsets say nothing about
      // order. Equal offsets pass, since an empty section may share its start with the next one.
      EXPECT_GE(s.header->sh_offset, last) << s.name;
      last = s.header->sh_offset;
    }
}

TEST_P(module_file_format, owner_notes_and_build_id) {
  auto* n = sec(".note.Tavik");
  ASSERT_NE(n, nullptr);
  // Two notes of 24 bytes: name size 6 ("Tavik" with its NUL), descriptor size, type, the name
  // padded to 8, and a zero descriptor padded to 4. The first has descriptor size 4 and type
  // 0x101, the second size 1 and type 0x100.
  const uint8_t expected[48] = {6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 'T', 'a', 'v', 'i', 'k', 0, 0, 0, 0, 0, 0, 0,
                                6, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 'T', 'a', 'v', 'i', 'k', 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(n->bytes.size(), 48u);
  EXPECT_EQ(std::memcmp(n->bytes.data(), expected, 48), 0);
  EXPECT_EQ(n->header->sh_flags, uint64_t(SHF_ALLOC));
  auto* id = sec(".note.gnu.build-id");
  ASSERT_NE(id, nullptr);
  // A 12-byte note header, the 4-byte name "GNU" with its NUL, and a 20-byte identifier, which
  // must not be all zero.
  ASSERT_EQ(id->bytes.size(), 36u);
  EXPECT_EQ(std::memcmp(id->bytes.data() + 12, "GNU", 4), 0);
  EXPECT_NE(std::vector<uint8_t>(id->bytes.begin() + 16, id->bytes.end()), std::vector<uint8_t>(20, 0));
}

TEST_P(module_file_format, module_information_keys_in_order) {
  static const std::vector<std::string> order = {"alias",    "description", "parm", "parmtype", "srcversion",
                                                 "depends",  "intree",      "name", "retpoline", "vermagic"};
  // Position in `order` of the last key seen. It may stay or grow, so keys may repeat or be left
  // out: alias, alias, depends gives 0, 0, 5 and passes, while depends followed by alias fails.
  size_t at = 0;
  std::map<std::string, std::string> values;
  for (auto& [k, v] : module_file::modinfo(*img)) {
    auto it = std::find(order.begin(), order.end(), k);
    ASSERT_NE(it, order.end()) << k;
    size_t pos = static_cast<size_t>(it - order.begin());
    EXPECT_GE(pos, at) << k << " out of order";
    at = pos;
    values[std::string(k)] = std::string(v);
  }
  EXPECT_EQ(values["name"], GetParam());
  EXPECT_EQ(values["intree"], "Y");
  EXPECT_EQ(values["retpoline"], "Y");
  EXPECT_EQ(values["vermagic"], "7.1.1-zel-tyg+ SMP preempt mod_unload modversions ");
  EXPECT_EQ(values["srcversion"].size(), 23u);
  EXPECT_EQ(values["srcversion"].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Tested by presence, not by value, because a module that needs no others may have an empty text
  // here.
  EXPECT_TRUE(values.count("depends"));
}

TEST_P(module_file_format, one_version_record_per_import_plus_module_layout) {
  auto* v = sec("__versions");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->header->sh_addralign, 32u);
  ASSERT_EQ(v->bytes.size() % 64, 0u);
  std::vector<std::string> names;
  std::map<std::string, uint64_t> crcs;
  for (size_t i = 0; i < v->bytes.size(); i += 64) {
    symbol_version_record r;
    std::memcpy(&r, v->bytes.data() + i, 64);
    // A record is 64 bytes, 56 of them for the name, and the terminating NUL must fall inside
    // those 56.
    ASSERT_LT(strnlen(r.name, 56), 56u);
    names.emplace_back(r.name);
    crcs[r.name] = r.crc;
    // The checksum is 32 bits wide but sits in a 64-bit field, so the upper half must be zero.
    EXPECT_EQ(r.crc >> 32, 0u);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "module_layout");
  // Multisets make the comparison count duplicates: an import recorded twice fails even though the
  // set of names would match. Symbol 0 is undefined by definition and is no import.
  std::multiset<std::string> undefined;
  for (auto& s : img->symbols())
    if (s.index && s.undefined()) undefined.insert(std::string(s.name));
  // Leaves out the closing module_layout record, which has no undefined symbol to match. The check
  // above that `names` is not empty keeps `end() - 1` valid.
  std::multiset<std::string> recorded(names.begin(), names.end() - 1);
  EXPECT_EQ(recorded, undefined);
  // Checksums are compared only for names found among the host's exports; other names are passed
  // over here.
  for (auto& [name, crc] : crcs)
    if (auto* e = host::find_host_export(name)) { EXPECT_EQ(crc, e->crc) << name; }
}

TEST_P(module_file_format, symbol_table_keeps_only_allowed_globals) {
  std::set<std::string> exports;
  // The module's own exports are recognised by their `__crc_` symbols in the checksum section.
  // Dropping that six-character prefix gives the exported name, which may then stay global.
  if (auto* s = sec("__kcrctab"))
    for (auto& y : img->symbols())
      if (y.entry->st_shndx == s->index && y.name.rfind("__crc_", 0) == 0) exports.insert(std::string(y.name.substr(6)));
  for (auto& y : img->symbols()) {
    if (!y.index) continue;
    EXPECT_NE(y.bind(), STB_WEAK) << y.name;
    if (y.bind() != STB_GLOBAL || y.undefined()) continue;
    bool allowed = exports.count(std::string(y.name)) || y.name == "__this_module" || y.name == "init_module" ||
                   y.name == "cleanup_module";
    EXPECT_TRUE(allowed) << "unexpected global " << y.name;
  }
  for (auto& s : img->sections()) EXPECT_NE(s.header->sh_type, uint32_t(SHT_GROUP)) << s.name;
  EXPECT_EQ(img->symtab()->header->sh_entsize, 24u);
}

// The symbol a relocation of `section` at `offset` names, with its addend.
std::pair<std::string, int64_t> relocation_at(const elf::image& img, const elf::section& target, uint64_t offset,
                                             uint32_t* type = nullptr) {
  for (auto& rs : img.sections()) {
    if (rs.header->sh_type != SHT_RELA || rs.header->sh_info != target.index) continue;
    for (auto& r : img.relocations(rs))
      if (r.r_offset == offset) {
        // Written only on a match, so a caller's variable keeps its earlier value when no
        // relocation is found.
        if (type) *type = ELF64_R_TYPE(r.r_info);
        const auto& s = img.symbols()[ELF64_R_SYM(r.r_info)];
        // Section symbols carry no name of their own, so the section's name stands in and the
        // addend is then an offset into that section. Without a match the result is an empty name
        // and 0.
        return {std::string(s.name.empty() ? img.sections()[s.entry->st_shndx].name : s.name), r.r_addend};
      }
  }
  return {"", 0};
}

TEST_P(module_file_format, export_tables_sorted_by_name) {
  auto* tab = sec("__ksymtab");
  if (!tab) {
    EXPECT_EQ(sec("__kcrctab"), nullptr);
    return;
  }
  auto* strings = sec("__ksymtab_strings");
  ASSERT_NE(strings, nullptr);
  // An entry is three 4-byte PC-relative fields, with one 4-byte checksum and one flag byte beside
  // it in the parallel tables.
  size_t n = tab->bytes.size() / 12;
  ASSERT_EQ(tab->bytes.size(), n * 12);
  EXPECT_EQ(sec("__kcrctab")->bytes.size(), n * 4);
  ASSERT_EQ(sec("__kflagstab")->bytes.size(), n);
  for (auto b : sec("__kflagstab")->bytes) EXPECT_EQ(b, 0);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    for (int f = 0; f < 3; ++f) {
      int32_t field;
      std::memcpy(&field, tab->bytes.data() + i * 12 + f * 4, 4);
      // RELA relocations carry the addend themselves, so the field in the file stays zero until
      // the module is loaded.
      EXPECT_EQ(field, 0);
      uint32_t type = 0;
      auto [sym, addend] = relocation_at(*img, *tab, i * 12 + f * 4, &type);
      EXPECT_EQ(type, uint32_t(R_X86_64_PC32)) << i << "/" << f;
      // Field 0 refers to the exported symbol. It has to be stored before field 1 is looked at,
      // because the name text is compared with `names.back()`.
      if (f == 0) names.push_back(sym);
      if (f == 1) {
        // The name text: a __kstrtab_ symbol, or the strings section plus an offset.
        uint64_t off = static_cast<uint64_t>(addend);
        for (auto& y : img->symbols())
          if (y.name == sym && y.entry->st_shndx == strings->index) off = y.entry->st_value + addend;
        ASSERT_LT(off, strings->bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(strings->bytes.data() + off)), names.back());
      }
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "exports not in name order";
  // Every name is followed by its empty namespace text.
  std::string all(reinterpret_cast<const char*>(strings->bytes.data()), strings->bytes.size());
  // The explicit length 2 keeps both NULs, the one ending the name and the one that is the empty
  // namespace; a plain literal would stop at the first.
  for (auto& nm : names) EXPECT_NE(all.find(nm + std::string("\0\0", 2)), std::string::npos) << nm;
}

// Each entry of the locked-instruction table points, PC-relative, at a lock
// prefix in the module's code, which is what the host rewrites.
TEST_P(module_file_format, locked_instruction_table_points_at_lock_prefixes) {
  auto* locks = sec(".smp_locks");
  if (GetParam() == "8390") { ASSERT_NE(locks, nullptr) << "its queue start and stop are locked instructions"; }
  if (!locks) return;
  EXPECT_EQ(locks->header->sh_addralign, 4u);
  ASSERT_EQ(locks->bytes.size() % 4, 0u);
  EXPECT_GT(locks->bytes.size(), 0u);
  auto* text = sec(".text");
  ASSERT_NE(text, nullptr);
  for (uint64_t at = 0; at < locks->bytes.size(); at += 4) {
    uint32_t type = 0;
    // The field is relative to its own address, so the addend is the plain offset into .text,
    // without the -4 seen in call operands.
    auto [sym, addend] = relocation_at(*img, *locks, at, &type);
    EXPECT_EQ(type, uint32_t(R_X86_64_PC32)) << at;
    EXPECT_EQ(sym, ".text") << at;
    ASSERT_GE(addend, 0);
    ASSERT_LT(static_cast<uint64_t>(addend), text->bytes.size());
    EXPECT_EQ(text->bytes[static_cast<size_t>(addend)], 0xf0) << "entry " << at / 4;
  }
}

TEST_P(module_file_format, module_record_and_its_entry_relocations) {
  auto* rec = sec(".gnu.linkonce.this_module");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->bytes.size(), 1280u);
  EXPECT_EQ(rec->header->sh_addralign, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec->bytes.data() + 24)), GetParam());
  bool has_init = false, has_exit = false;
  for (auto& y : img->symbols()) {
    has_init |= y.name == "init_module" && !y.undefined();
    has_exit |= y.name == "cleanup_module" && !y.undefined();
  }
  uint32_t type = 0;
  // Offsets 304 and 1168 in the record hold the entry and exit pointers. A module that lacks one
  // of the functions must have no relocation there, which the lookup reports as an empty name.
  auto init = relocation_at(*img, *rec, 304, &type);
  EXPECT_EQ(init.first, has_init ? "init_module" : "");
  if (has_init) { EXPECT_EQ(type, uint32_t(R_X86_64_64)); }
  auto exit = relocation_at(*img, *rec, 1168, &type);
  EXPECT_EQ(exit.first, has_exit ? "cleanup_module" : "");
  if (has_exit) { EXPECT_EQ(type, uint32_t(R_X86_64_64)); }
  // The two pointers lie in this range and must be zero too, as only their relocations fill them.
  for (size_t i = 80; i < 1280; ++i) EXPECT_EQ(rec->bytes[i], 0) << i;
}

TEST_P(module_file_format, openssl_verifies_the_signature) {
  std::string dir = testing::TempDir();
  // Unique per process: other build trees may run the same test at once.
  std::string stem = dir + "/tavik-" + GetParam() + "-" + std::to_string(getpid());
  std::string body = stem + ".elf", der = stem + ".p7s";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before openssl reads it.
  std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
  std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), sig.size());
  int status = 0;
  // The signature is detached, so the ELF part is passed as its content, with -binary to prevent
  // line-ending conversion. The signer's certificate comes from -certfile, -nointern ignores any
  // inside the message, and -noverify skips the certificate chain but still checks the signature.
  std::string out = command_output("openssl cms -verify -binary -inform DER -in '" + der + "' -content '" + body +
                                       "' -certfile '" TAVIK_TEST_SIGNING_CERT "' -nointern -noverify -out /dev/null 2>&1",
                                   &status);
  EXPECT_EQ(status, 0) << out;
  std::string info = command_output("openssl cms -cmsout -print -inform DER -in '" + der + "' 2>&1");
  // With blanks and line breaks gone, the search texts below don't depend on how openssl lays out
  // its output.
  std::erase_if(info, [](char c) { return c == ' ' || c == '\n'; });
  for (const char* part : {"digestAlgorithms:algorithm:sha512", "eContent:<ABSENT>", "certificates:<ABSENT>",
                           "d.issuerAndSerialNumber:", "signedAttrs:<ABSENT>", "rsaEncryption",
                           "unsignedAttrs:<ABSENT>"})
    EXPECT_NE(info.find(part), std::string::npos) << part << "\n" << info;
  std::remove(body.c_str());
  std::remove(der.c_str());
}

// The module name becomes the test name suffix. GoogleTest accepts only letters, digits and
// underscores there, so a module file with a hyphen in its name would be rejected.
INSTANTIATE_TEST_SUITE_P(built, module_file_format, testing::ValuesIn(module_files()),
                         [](const auto& info) { return info.param; });

}  // namespace
