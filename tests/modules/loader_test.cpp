// Loading the fixture modules: relocation, binding, parameters, entry
// points, exports, reference counts and load on demand.
#include <elf.h>
#include <gtest/gtest.h>

#include <set>

#include "module_test_support.h"
#include "tavik/kernel_log.h"
#include "tavik/dyndbg.h"
#include "tavik/elf_image.h"
#include "tavik/module.h"
#include "tavik/param_files.h"

using namespace tavik;
using test::exported;
using test::fresh_host;
using test::module_path;

namespace {

TEST(module_loader, loads_relocates_and_runs_the_fixture) {
  auto& h = fresh_host();
  auto r = h.load_file(module_path("fixture"));
  ASSERT_TRUE(r) << r.message << "\n" << host::kernel_log_text();
  EXPECT_TRUE(host::log_contains("fixture: loaded, counter=7")) << host::kernel_log_text();
  EXPECT_LT(reinterpret_cast<uintptr_t>(r.module->base) + r.module->size, uintptr_t(1) << 31);
  EXPECT_STREQ(r.module->record->name, "fixture");

  auto add = exported<int(int)>("fixture_add");
  auto addr = exported<int*()>("fixture_value_address");
  auto distance = exported<long()>("fixture_distance_ok");
  auto through = exported<int(int)>("fixture_call_through_pointer");
  ASSERT_TRUE(add && addr && distance && through);
  EXPECT_EQ(add(1), 8);                                  // PLT32 call into PC32 data
  EXPECT_EQ(*addr(), 42);                                // 32S
  EXPECT_TRUE(r.module->contains(uintptr_t(addr()), 4));
  EXPECT_EQ(distance(), 1);                              // PC64
  EXPECT_EQ(through(2), 9);                              // R_X86_64_64 function pointer

  EXPECT_EQ(h.unload("fixture"), 0);
  EXPECT_TRUE(host::log_contains("fixture: unloaded"));
  EXPECT_EQ(h.find("fixture"), nullptr);
  EXPECT_EQ(h.mapped_bytes(), 0u);
  EXPECT_EQ(h.lookup("fixture_add"), nullptr);
}

}  // namespace

namespace {

TEST(module_loader, parameters_reach_the_module_before_init) {
  struct row {
    const char* arg;
    int expected_counter;
  } rows[] = {{"counter=5", 5}, {"counter=-3", -3}, {"counter=0x10", 16}, {"counter=2147483647", 2147483647}};
  for (auto& r : rows) {
    auto& h = fresh_host();
    auto res = h.load_file(module_path("fixture"), {r.arg});
    ASSERT_TRUE(res) << r.arg << ": " << res.message;
    EXPECT_TRUE(host::log_contains("counter=" + std::to_string(r.expected_counter))) << r.arg << host::kernel_log_text();
    EXPECT_EQ(exported<int(int)>("fixture_add")(0), r.expected_counter) << r.arg;
  }
}

TEST(module_loader, unknown_parameter_is_ignored_with_a_warning) {
  auto& h = fresh_host();
  ASSERT_TRUE(h.load_file(module_path("fixture"), {"no_such=1"}));
  EXPECT_TRUE(host::log_contains("fixture: unknown parameter 'no_such' ignored"));
}

TEST(module_loader, module_exports_bind_with_reference_counts) {
  auto& h = fresh_host();
  h.set_module_directory("");  // no load on demand here
  auto user = h.load_file(module_path("fixture_user"));
  EXPECT_EQ(user.error, -2);  // fixture is not loaded
  EXPECT_EQ(h.mapped_bytes(), 0u);

  ASSERT_TRUE(h.load_file(module_path("fixture")));
  auto r = h.load_file(module_path("fixture_user"));
  ASSERT_TRUE(r) << r.message;
  EXPECT_TRUE(host::log_contains("fixture_user: fixture_add(1)=8"));
  EXPECT_EQ(exported<int(int)>("fixture_user_twice")(0), 14);

  EXPECT_EQ(h.unload("fixture"), -16);
  EXPECT_TRUE(host::log_contains("Module fixture is in use by: fixture_user"));
  EXPECT_NE(h.find("fixture"), nullptr);
  EXPECT_EQ(h.unload("fixture_user"), 0);
  EXPECT_EQ(h.unload("fixture"), 0);
  EXPECT_EQ(h.unload("fixture"), -2);
}

TEST(module_loader, loads_on_demand_by_alias_with_its_dependencies) {
  auto& h = fresh_host();
  EXPECT_EQ(h.request_module("fixture-user-alias"), 0) << host::kernel_log_text();
  ASSERT_NE(h.find("fixture_user"), nullptr);
  ASSERT_NE(h.find("fixture"), nullptr);  // from its depends text
  EXPECT_EQ(h.request_module("fixture-user-alias"), 0);
  EXPECT_EQ(h.modules().size(), 2u);
  EXPECT_EQ(h.request_module("no-such-alias"), -2);
}

// What outlives a command knows a module by its load number: a module loaded
// again, even at the address it had, must not pass for the earlier load.
TEST(module_loader, a_module_loaded_again_gets_a_load_number_never_given_before) {
  auto& h = fresh_host();
  std::set<uint64_t> given;
  for (int round = 0; round < 3; ++round) {
    auto r = h.load_file(module_path("fixture"));
    ASSERT_TRUE(r) << r.message;
    uint64_t id = r.module->id;
    EXPECT_TRUE(given.insert(id).second) << "load number " << id << " given twice";
    EXPECT_EQ(h.find_load(id), r.module);
    ASSERT_EQ(h.unload("fixture"), 0);
    EXPECT_EQ(h.find_load(id), nullptr);
    // A load whose init fails in between changes nothing of that.
    EXPECT_EQ(h.load_file(module_path("fixture"), {"init_result=-12"}).error, -12);
  }
  EXPECT_EQ(h.find_load(0), nullptr);
}

// The name comes from a user or a module; one the file system cannot take
// is refused naming it, not thrown at the caller.
TEST(module_loader, request_refuses_a_name_the_file_system_cannot_take) {
  struct row {
    std::string name;
    int error;
  } rows[] = {{std::string(300, 'x'), -36}, {"rtnl-link-" + std::string(255, 'k'), -36}, {"no-such-alias", -2}};
  for (auto& r : rows) {
    auto& h = fresh_host();
    EXPECT_EQ(h.request_module(r.name), r.error) << r.name.size();
    EXPECT_TRUE(h.modules().empty());
    if (r.error == -36) {
      EXPECT_TRUE(host::log_contains("request_module: " + r.name + ": cannot look for")) << host::kernel_log_text();
    }
  }
}

TEST(module_loader, debug_site_switch_patches_the_jump_site) {
  auto& h = fresh_host();
  auto r = h.load_file(module_path("fixture"));
  ASSERT_TRUE(r);
  auto debug = exported<int(int)>("fixture_debug");
  ASSERT_EQ(r.module->debug_sites.size(), 1u);
  auto& site = r.module->debug_sites[0];
  ASSERT_EQ(site.code.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<debug_site_record*>(site.record)->format, "fixture debug %d\n");

  debug(1);
  EXPECT_FALSE(host::log_contains("fixture debug 1"));
  ASSERT_EQ(h.set_debug_site(*r.module, 0, true), 0);
  EXPECT_EQ(site.code[0][0], 0xe9);
  debug(2);
  EXPECT_TRUE(host::log_contains("fixture debug 2"));
  ASSERT_EQ(h.set_debug_site(*r.module, 0, false), 0);
  debug(3);
  EXPECT_FALSE(host::log_contains("fixture debug 3"));
  EXPECT_EQ(h.set_debug_site(*r.module, 1, true), -22);
}

}  // namespace

namespace {
// The fixture is only a proof of the relocation paths if its file really
// uses every relocation type modules use.
TEST(module_loader, fixture_uses_every_relocation_type) {
  auto elf = test::elf_part(test::read_bytes(module_path("fixture")));
  std::string err;
  auto img = elf::image::open(elf, err);
  ASSERT_TRUE(img) << err;
  std::set<uint32_t> types;
  for (auto& s : img->sections())
    if (s.header->sh_type == SHT_RELA)
      for (auto& r : img->relocations(s)) types.insert(ELF64_R_TYPE(r.r_info));
  EXPECT_EQ(types, (std::set<uint32_t>{R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_32S, R_X86_64_PC64}));
}
}  // namespace

namespace {
// Only parameters with a permission get a file, and the file obeys it.
TEST(module_loader, parameter_files_follow_their_permission) {
  auto& h = fresh_host();
  ASSERT_TRUE(h.load_file(module_path("fixture"), {"counter=12"}));
  EXPECT_EQ(host::param_file_names("fixture"), std::vector<std::string>{"counter"});
  auto r = host::read_param_file("fixture", "counter");
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.text, "12\n");
  EXPECT_EQ(host::write_param_file("fixture", "counter", "5"), -13);  // 0444
  EXPECT_EQ(host::read_param_file("fixture", "init_result").result, -2);  // permission 0: no file
  EXPECT_EQ(host::read_param_file("nothing", "counter").result, -2);
  ASSERT_EQ(h.unload("fixture"), 0);
  EXPECT_EQ(host::read_param_file("fixture", "counter").result, -2);
}
}  // namespace
