// Files and arguments the loader must refuse: each refusal is reported, and
// leaves nothing mapped and no module behind.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "module_test_support.h"
#include "tavik/elf_image.h"
#include "tavik/kernel_log.h"
#include "tavik/module.h"
#include "tavik/module_file.h"

using namespace tavik;

namespace {

using bytes = std::vector<uint8_t>;

// Section contents of an ELF part, for in-place edits.
uint8_t* section_bytes(bytes& elf, const char* name, size_t* size = nullptr) {
  // The result points into `elf` itself, so a write through it edits the file. It holds only until
  // the vector is resized. A missing section or an unreadable image gives null and leaves `size`
  // untouched.
  std::string err;
  auto img = elf::image::open(elf, err);
  if (!img) return nullptr;
  auto* s = img->find(name);
  if (!s) return nullptr;
  if (size) *size = s->header->sh_size;
  return elf.data() + s->header->sh_offset;
}

// Finds the section by name, then uses its index to reach the same entry of the header table
// inside `elf`, so that flags and links can be changed in place.
Elf64_Shdr* section_header(bytes& elf, const char* name) {
  std::string err;
  auto img = elf::image::open(elf, err);
  auto* s = img ? img->find(name) : nullptr;
  return s ? reinterpret_cast<Elf64_Shdr*>(elf.data() + img->header().e_shoff) + s->index : nullptr;
}

Elf64_Rela* first_rela(bytes& elf, const char* section, uint32_t type) {
  size_t n = 0;
  // When the section is missing, `n` stays 0 and `r` is null, so the loop is skipped and the
  // caller gets null.
  auto* r = reinterpret_cast<Elf64_Rela*>(section_bytes(elf, section, &n));
  for (size_t i = 0; r && i < n / sizeof(Elf64_Rela); ++i)
    if (ELF64_R_TYPE(r[i].r_info) == type) return &r[i];
  return nullptr;
}

// Overwrites the first match without moving anything, so offsets into the section stay valid. Only
// to.size() bytes are written: a shorter `to` leaves the tail of `from` in place. A failed
// assertion returns from this helper only, and the calling edit carries on.
void replace_text(bytes& elf, const char* section, const std::string& from, const std::string& to) {
  size_t n = 0;
  uint8_t* p = section_bytes(elf, section, &n);
  ASSERT_NE(p, nullptr) << section;
  std::string_view all(reinterpret_cast<char*>(p), n);
  size_t at = all.find(from);
  ASSERT_NE(at, std::string_view::npos) << from;
  std::memcpy(p + at, to.data(), to.size());
}

// The symbol table index of `name`, 0 when there is none.
unsigned symbol_index(bytes& elf, const char* name) {
  std::string err;
  auto img = elf::image::open(elf, err);
  if (!img) return 0;
  // Entry 0 is the null symbol that ELF reserves, which is why 0 can mean "not found".
  for (auto& y : img->symbols())
    if (y.index != 0 && y.name == name) return y.index;
  return 0;
}

Elf64_Sym* symbol_entry(bytes& elf, const char* name) {
  unsigned i = symbol_index(elf, name);
  return i ? reinterpret_cast<Elf64_Sym*>(section_bytes(elf, ".symtab")) + i : nullptr;
}

// The relocation that patches byte `offset` of `section`.
Elf64_Rela* rela_at(bytes& elf, const char* section, uint64_t offset) {
  size_t n = 0;
  auto* r = reinterpret_cast<Elf64_Rela*>(section_bytes(elf, section, &n));
  for (size_t i = 0; r && i < n / sizeof(Elf64_Rela); ++i)
    if (r[i].r_offset == offset) return &r[i];
  return nullptr;
}

// Points the module record's entry at `offset` at a symbol in its data.
void entry_into_data(bytes& elf, uint64_t offset) {
  auto* r = rela_at(elf, ".rela.gnu.linkonce.this_module", offset);
  // Only the symbol half of r_info changes. The relocation type stays, so the relocation itself
  // still applies and the refusal has to come from the check on where the entry point lands.
  r->r_info = ELF64_R_INFO(symbol_index(elf, "fixture_value"), ELF64_R_TYPE(r->r_info));
}

// Moves the first export's name `by` bytes from where its string lies.
void move_export_name(bytes& elf, int64_t by) {
  // In a RELA section the addend takes part in computing the stored value, so shifting it shifts
  // the name the export refers to while the string table stays unchanged.
  rela_at(elf, ".rela__ksymtab", offsetof(export_entry, name_offset))->r_addend += by;
}

// Walks the section as an array of fixed-size records and returns a pointer into `elf`, so a case
// can alter the CRC or the name of one import; null when no record has that name.
symbol_version_record* version_of(bytes& elf, const std::string& name) {
  size_t n = 0;
  auto* v = reinterpret_cast<symbol_version_record*>(section_bytes(elf, "__versions", &n));
  for (size_t i = 0; v && i < n / sizeof *v; ++i)
    if (name == v[i].name) return &v[i];
  return nullptr;
}

// One way to spoil the fixture module and the refusal it must cause. `edit` may be empty; it runs
// before the step `signing` selects. `message` need only be a part of the reported text.
struct refusal {
  const char* what;
  std::function<void(bytes& elf)> edit;  // on the ELF part
  // Says how the file is put together after the edit. corrupt_signature and overstated_length
  // start again from the untouched signed file, so an edit given with them would have no effect.
  enum {
    resign,
    keep_signature,
    unsigned_elf,
    corrupt_signature,
    sign_sha256,
    bytes_after_signature,
    overstated_length
  } signing;
  std::vector<std::string> args;
  int error;
  const char* message;
};

class loader_refusal : public testing::TestWithParam<refusal> {};

// Builds the file in three steps: split off the ELF part, edit it, then sign or assemble it as the
// case asks. After the load, the error and message must match, the same message must be in the
// kernel log, and the host must show no mapping, no module and no exported symbol.
TEST_P(loader_refusal, is_reported_and_leaves_nothing_mapped) {
  const refusal& c = GetParam();
  auto& h = test::fresh_host();
  bytes ko = test::read_bytes(test::module_path("fixture"));
  bytes elf = test::elf_part(ko);
  if (c.edit) c.edit(elf);
  bytes file;
  switch (c.signing) {
    case refusal::resign: file = test::sign(elf); break;
    case refusal::unsigned_elf: file = elf; break;
    case refusal::keep_signature:
      file = elf;
      // Appends the original signature tail, found by the size of the ELF part. An edit used with
      // keep_signature must therefore not change that size, or the tail would be cut at the wrong
      // place.
      file.insert(file.end(), ko.begin() + static_cast<long>(elf.size()), ko.end());
      break;
    case refusal::corrupt_signature:
      file = ko;
      file[elf.size() + 600] ^= 0x40;  // inside the RSA signature value
      break;
    case refusal::sign_sha256: file = test::sign(elf, "sha256"); break;
    case refusal::bytes_after_signature: {
      // A valid signature block, then bytes the trailer's length still counts.
      bytes good = test::sign(elf);
      auto split = module_file::split(good);
      // The block is copied out so that it can grow before being attached to the unchanged ELF
      // part.
      bytes block(split->signature.begin(), split->signature.end());
      block.insert(block.end(), {0, 0, 0});
      file = elf;
      module_file::append_signature(file, block);
      break;
    }
    case refusal::overstated_length: {
      // The trailer claims more bytes than lie before it.
      file = ko;
      // If N bytes lie before the trailer, this claims N + 1, the smallest length that cannot fit.
      uint32_t claimed = static_cast<uint32_t>(file.size() - module_file::trailer_size -
                                               module_file::signature_magic.size() + 1);
      // The length is the last four bytes of the trailer, directly in front of the magic text.
      uint8_t* len = file.data() + file.size() - module_file::signature_magic.size() - 4;
      // Stored big-endian: a length of 0x00012345 is written as 00 01 23 45.
      for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
      break;
    }
  }
  auto r = h.load(file, c.args);
  EXPECT_EQ(r.error, c.error) << r.message;
  EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  EXPECT_NE(host::kernel_log_text().find(c.message), std::string::npos) << host::kernel_log_text();
  EXPECT_EQ(h.mapped_bytes(), 0u);
  EXPECT_TRUE(h.modules().empty());
  EXPECT_EQ(h.lookup("fixture_add"), nullptr);
  // The unmodified file still loads afterwards.
  EXPECT_TRUE(h.load(ko)) << host::kernel_log_text();
}

// Most edits are followed by a fresh signature, so the signature check passes and the load reaches
// the later check under test. The overflow cases shift the addend by 2^32: a target that was
// within a signed 32-bit range is then outside it, wherever the module was mapped. Clearing
// SHF_ALLOC leaves a section in the file but keeps it from being loaded. The last cases leave the
// file alone and fail through their arguments; 2147483648 is 2^31, one more than a signed 32-bit
// integer holds.
const refusal refusals[] = {
    {"changed_after_signing", [](bytes& e) { e[e.size() / 2] ^= 1; }, refusal::keep_signature, {}, -129,
     "signature does not verify"},
    {"corrupt_signature", nullptr, refusal::corrupt_signature, {}, -129, "module verification failed"},
    {"unsigned", nullptr, refusal::unsigned_elf, {}, -126, "no module signature"},
    {"signed_with_sha256", nullptr, refusal::sign_sha256, {}, -129, "signature digest is not SHA-512"},
    {"bytes_after_the_signature_block", nullptr, refusal::bytes_after_signature, {}, -129,
     "malformed signature block"},
    {"crc_mismatch", [](bytes& e) { version_of(e, "_printk")->crc ^= 1; }, refusal::resign, {}, -22,
     "disagrees about version of symbol _printk"},
    {"module_layout_crc_mismatch", [](bytes& e) { version_of(e, "module_layout")->crc ^= 1; }, refusal::resign, {},
     -22, "disagrees about version of symbol module_layout"},
    {"missing_version_record", [](bytes& e) { version_of(e, "_printk")->name[1] = 'q'; }, refusal::resign, {}, -8,
     "no symbol version for _printk"},
    {"missing_export",
     [](bytes& e) {
       // The explicit length of 8 includes the terminating zero, so the match must end where the
       // string ends. The replacement is seven characters long and leaves that zero in place.
       replace_text(e, ".strtab", std::string("_printk\0", 8), "_printq");
       // The version record is renamed along with the symbol; otherwise the load could be refused
       // for a missing version, as in the case before, instead of for the unknown symbol.
       version_of(e, "_printk")->name[6] = 'q';
     },
     refusal::resign, {}, -2, "Unknown symbol _printq"},
    {"weak_import",
     [](bytes& e) { symbol_entry(e, "_printk")->st_info = ELF64_ST_INFO(STB_WEAK, STT_NOTYPE); }, refusal::resign, {},
     -8, "undefined symbol _printk is not a global import"},
    {"local_import",
     [](bytes& e) { symbol_entry(e, "_printk")->st_info = ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE); }, refusal::resign, {},
     -8, "undefined symbol _printk is not a global import"},
    {"unknown_relocation_type",
     [](bytes& e) {
       auto* r = first_rela(e, ".rela.text", R_X86_64_PLT32);
       // Keeps the symbol and changes only the type, to R_X86_64_32, whose number is the 10 in the
       // expected message.
       r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), R_X86_64_32);
     },
     refusal::resign, {}, -8, "Unknown rela relocation: 10"},
    {"pc32_overflow", [](bytes& e) { first_rela(e, ".rela.text", R_X86_64_PLT32)->r_addend = 0x100000000; },
     refusal::resign, {}, -8, "overflow in relocation type 4"},
    {"pc32_overflow_downwards", [](bytes& e) { first_rela(e, ".rela.text", R_X86_64_PC32)->r_addend = -0x100000000; },
     refusal::resign, {}, -8, "overflow in relocation type 2"},
    {"plt32_overflow_downwards",
     [](bytes& e) { first_rela(e, ".rela.text", R_X86_64_PLT32)->r_addend = -0x100000000; }, refusal::resign, {}, -8,
     "overflow in relocation type 4"},
    {"signed32_overflow", [](bytes& e) { first_rela(e, ".rela.text", R_X86_64_32S)->r_addend = 0x100000000; },
     refusal::resign, {}, -8, "overflow in relocation type 11"},
    {"relocation_outside_section",
     [](bytes& e) {
       size_t n = 0;
       section_bytes(e, ".text", &n);
       // The patched field is four bytes wide, so starting at n - 2 puts its last two bytes past
       // the end of the section.
       first_rela(e, ".rela.text", R_X86_64_PLT32)->r_offset = n - 2;
     },
     refusal::resign, {}, -8, "relocation outside .text"},
    {"pc64_past_the_section_end",
     [](bytes& e) {
       size_t n = 0;
       section_bytes(e, "__jump_table", &n);
       // A PC64 field takes eight bytes. At n - 4 a four-byte field would still fit, so this is
       // refused only if the bounds check uses the width of the relocation type.
       first_rela(e, ".rela__jump_table", R_X86_64_PC64)->r_offset = n - 4;
     },
     refusal::resign, {}, -8, "relocation outside __jump_table"},
    {"relocations_linked_to_the_string_table",
     [](bytes& e) { section_header(e, ".rela.text")->sh_link = section_header(e, ".symtab")->sh_link; }, refusal::resign,
     {}, -8, ".rela.text not linked to the symbol table"},
    {"signature_length_past_the_file", nullptr, refusal::overstated_length, {}, -126,
     "signature length outside the file"},
    {"relocation_symbol_out_of_range",
     [](bytes& e) {
       auto* r = first_rela(e, ".rela.text", R_X86_64_PLT32);
       // The type stays valid, so the symbol index, far beyond the fixture's symbol table, is the
       // only thing wrong.
       r->r_info = ELF64_R_INFO(0xfffff, R_X86_64_PLT32);
     },
     refusal::resign, {}, -8, "missing symbol"},
    {"truncated", [](bytes& e) { e.resize(e.size() / 2); }, refusal::resign, {}, -8, "invalid module file"},
    {"not_elf", [](bytes& e) { e[1] = 'X'; }, refusal::resign, {}, -8, "not an ELF file"},
    {"section_name_index_at_the_count",
     [](bytes& e) {
       auto* eh = reinterpret_cast<Elf64_Ehdr*>(e.data());
       // Valid section indices run from 0 to e_shnum - 1, so the count itself is the first bad
       // value and catches a check that is off by one.
       eh->e_shstrndx = eh->e_shnum;
     },
     refusal::resign, {}, -8, "bad section name table index"},
    {"record_name_disagrees", [](bytes& e) { section_bytes(e, ".gnu.linkonce.this_module")[24] = 'g'; },
     refusal::resign, {}, -8, "disagrees with its module information"},
    {"wrong_vermagic", [](bytes& e) { replace_text(e, ".modinfo", "vermagic=7", "vermagic=8"); }, refusal::resign, {},
     -8, "version magic '8.1.1-zel-tyg+"},
    {"parameter_table_not_loaded", [](bytes& e) { section_header(e, "__param")->sh_flags &= ~uint64_t(SHF_ALLOC); },
     refusal::resign, {}, -8, "malformed parameter table"},
    {"debug_sites_not_loaded", [](bytes& e) { section_header(e, "__dyndbg")->sh_flags &= ~uint64_t(SHF_ALLOC); },
     refusal::resign, {}, -8, "relocation against __dyndbg, which is not loaded"},
    {"export_crcs_not_loaded", [](bytes& e) { section_header(e, "__kcrctab")->sh_flags &= ~uint64_t(SHF_ALLOC); },
     refusal::resign, {}, -8, "malformed export tables"},
    {"load_entry_in_the_module_data", [](bytes& e) { entry_into_data(e, offsetof(module_record, init_entry)); },
     refusal::resign, {}, -8, "entry point outside the module's code"},
    {"unload_entry_in_the_module_data", [](bytes& e) { entry_into_data(e, offsetof(module_record, exit_entry)); },
     refusal::resign, {}, -8, "entry point outside the module's code"},
    // The names lie in loaded memory either way; only the table's bounds refuse them.
    {"export_name_before_its_string_table", [](bytes& e) { move_export_name(e, -1); }, refusal::resign, {}, -8,
     "export name outside __ksymtab_strings"},
    {"export_name_past_its_string_table",
     [](bytes& e) {
       size_t n = 0;
       section_bytes(e, "__ksymtab_strings", &n);
       // A name at offset k of the table moves to k + n + 8, which is past the end whatever k is.
       move_export_name(e, static_cast<int64_t>(n) + 8);
     },
     refusal::resign, {}, -8, "export name outside __ksymtab_strings"},
    {"init_fails", nullptr, refusal::resign, {"init_result=-19"}, -19, "init_module failed (-19)"},
    {"parameter_not_a_number", nullptr, refusal::resign, {"counter=12abc"}, -22,
     "`12abc' invalid for parameter `counter'"},
    {"parameter_overflow", nullptr, refusal::resign, {"counter=2147483648"}, -34,
     "`2147483648' invalid for parameter `counter'"},
    {"parameter_without_value", nullptr, refusal::resign, {"counter"}, -22, "invalid for parameter `counter'"},
};

// `what` becomes the test name as it stands, so each entry must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, loader_refusal, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.what); });

// Here a refusal must not disturb what is already loaded. The mapped size is taken after the first
// load and must be the same after the second, which shows that the refused attempt gave back
// whatever it mapped and did not unload the first copy.
TEST(loader_refusal_state, second_load_of_a_loaded_module_is_refused) {
  auto& h = test::fresh_host();
  ASSERT_TRUE(h.load_file(test::module_path("fixture")));
  size_t mapped = h.mapped_bytes();
  auto r = h.load_file(test::module_path("fixture"));
  EXPECT_EQ(r.error, -17);
  EXPECT_EQ(h.mapped_bytes(), mapped);
  EXPECT_EQ(h.modules().size(), 1u);
}

}  // namespace
