// The module finaliser on a small hand-made object (sites.S): each table
// lists exactly the sites of its kind, conditional jumps included, and the
// function gets its padding symbol.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include "command_output.h"
#include "tavik/elf_image.h"

namespace {

using tavik::elf::image;

struct finalised : testing::Test {
  static inline std::vector<uint8_t> bytes;
  static inline std::optional<image> img;
  static void SetUpTestSuite() {
    // ctest runs each case in its own process at once: one output each.
    std::string out = testing::TempDir() + "sites.final." + std::to_string(getpid()) + ".o";
    fixture::command_run r = fixture::run_command(std::string(MODULE_FINALISER) + " finalize --input " SITES_OBJECT
                                                  " --output " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes = fixture::file_bytes(out);
    std::string error;
    img = image::open(bytes, error);
    ASSERT_TRUE(img) << error;
  }
  static uint64_t symbol(const std::string& name) {
    for (auto& s : img->symbols())
      if (s.name == name) return s.entry->st_value;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  // The code offsets a site table records: the addends of its relocations
  // against .text (a static-call entry's second field names the trampoline).
  static std::set<uint64_t> sites(const std::string& table) {
    std::set<uint64_t> out;
    auto* rela = img->find(".rela" + table);
    if (!rela) return out;
    unsigned text = img->find(".text")->index;
    for (auto& r : img->relocations(*rela)) {
      auto& sym = img->symbols()[ELF64_R_SYM(r.r_info)];
      if (ELF64_ST_TYPE(sym.entry->st_info) == STT_SECTION && sym.entry->st_shndx == text)
        out.insert(static_cast<uint64_t>(r.r_addend));
    }
    return out;
  }
};

TEST_F(finalised, each_table_holds_exactly_its_sites) {
  const std::map<std::string, std::set<std::string>> expected = {
      {".return_sites", {"cond_return", "plain_return"}},
      {".retpoline_sites", {"indirect_call", "cond_indirect"}},
      {".call_sites", {"call_local", "static_call"}},
      {".static_call_sites", {"static_call", "static_jump", "cond_static"}},
  };
  for (auto& [table, labels] : expected) {
    std::set<uint64_t> want;
    for (auto& l : labels) want.insert(symbol(l));
    EXPECT_EQ(sites(table), want) << table;
  }
}

TEST_F(finalised, static_call_entries_name_their_trampolines) {
  auto* rela = img->find(".rela.static_call_sites");
  ASSERT_NE(rela, nullptr);
  std::multiset<std::string> keys;
  for (auto& r : img->relocations(*rela)) {
    auto& sym = img->symbols()[ELF64_R_SYM(r.r_info)];
    if (sym.undefined()) keys.insert(std::string(sym.name));
  }
  EXPECT_EQ(keys, (std::multiset<std::string>{"__SCT__cond_resched", "__SCT__preempt_schedule",
                                              "__SCT__preempt_schedule"}));
}

TEST_F(finalised, the_function_gets_its_padding_symbol) {
  EXPECT_EQ(symbol("__pfx_work"), symbol("work") - 16);
}

}  // namespace
