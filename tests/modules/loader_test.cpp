// Loading the fixture modules: relocation, binding, parameters, entry
// points, exports, reference counts and load on demand.
#include <gtest/gtest.h>

#include "module_test_support.h"
#include "tavik/kernel_log.h"
#include "tavik/module.h"

using namespace tavik;
using test::fresh_host;
using test::module_path;

namespace {

template <class F>
F* export_of(host::module_host& h, const char* name) {
  return reinterpret_cast<F*>(const_cast<void*>(h.lookup(name)));
}

bool log_has(const std::string& text) {
  for (auto& l : host::kernel_log())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(module_loader, loads_relocates_and_runs_the_fixture) {
  auto& h = fresh_host();
  auto r = h.load_file(module_path("fixture"));
  ASSERT_TRUE(r) << r.message << "\n" << host::kernel_log_text();
  EXPECT_TRUE(log_has("fixture: loaded, counter=7")) << host::kernel_log_text();
  EXPECT_LT(reinterpret_cast<uintptr_t>(r.module->base) + r.module->size, uintptr_t(1) << 31);
  EXPECT_STREQ(r.module->record->name, "fixture");

  auto add = export_of<int(int)>(h, "fixture_add");
  auto addr = export_of<int*()>(h, "fixture_value_address");
  auto distance = export_of<long()>(h, "fixture_distance_ok");
  auto through = export_of<int(int)>(h, "fixture_call_through_pointer");
  ASSERT_TRUE(add && addr && distance && through);
  EXPECT_EQ(add(1), 8);                                  // PLT32 call into PC32 data
  EXPECT_EQ(*addr(), 42);                                // 32S
  EXPECT_TRUE(r.module->contains(uintptr_t(addr()), 4));
  EXPECT_EQ(distance(), 1);                              // PC64
  EXPECT_EQ(through(2), 9);                              // R_X86_64_64 function pointer

  EXPECT_EQ(h.unload("fixture"), 0);
  EXPECT_TRUE(log_has("fixture: unloaded"));
  EXPECT_EQ(h.find("fixture"), nullptr);
  EXPECT_EQ(h.mapped_bytes(), 0u);
  EXPECT_EQ(h.lookup("fixture_add"), nullptr);
}

}  // namespace
