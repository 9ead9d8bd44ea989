// A holder outside the modules pins the module whose records it keeps: the
// module cannot be unloaded under it, and goes once the holder lets go.
#include <gtest/gtest.h>

#include "module_test_support.h"
#include "tavik/kernel_log.h"
#include "tavik/module_pin.h"

using namespace tavik;
using test::fresh_host;
using test::module_path;

namespace {

TEST(module_pin, a_pinned_module_is_busy_until_its_holder_lets_go) {
  auto& h = fresh_host();
  ASSERT_TRUE(h.load_file(module_path("fixture")));
  host::module_pin pin("test-board");
  ASSERT_TRUE(pin.hold("fixture"));
  EXPECT_TRUE(pin.hold("fixture"));  // again: still one pin
  EXPECT_EQ(h.find("fixture")->users.size(), 1u);

  EXPECT_EQ(h.unload("fixture"), -16);
  EXPECT_TRUE(host::log_contains("Module fixture is in use by: test-board")) << host::kernel_log_text();
  h.unload_all();
  EXPECT_NE(h.find("fixture"), nullptr);

  pin.release();
  EXPECT_FALSE(pin.held());
  EXPECT_EQ(h.unload("fixture"), 0);
}

TEST(module_pin, pins_nothing_when_the_module_is_not_loaded) {
  fresh_host();
  host::module_pin pin("test-board");
  EXPECT_FALSE(pin.hold("fixture"));
  EXPECT_FALSE(pin.held());
  pin.release();  // nothing to let go of
}

TEST(module_pin, lets_go_when_it_is_destroyed) {
  auto& h = fresh_host();
  ASSERT_TRUE(h.load_file(module_path("fixture")));
  {
    host::module_pin pin("test-board");
    ASSERT_TRUE(pin.hold("fixture"));
  }
  EXPECT_TRUE(h.find("fixture")->users.empty());
  EXPECT_EQ(h.unload("fixture"), 0);
}

}  // namespace
