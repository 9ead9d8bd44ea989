// A test case against the simulated firmware: a fresh firmware whose system
// table the stub uses, the stub's globals at their values at load, and a
// check at the end that nothing went wrong on the firmware's side.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "boot/globals.h"
#include "firmware/fake_firmware.h"

namespace boot::test {

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.emplace(firmware_config());
    stub_system_table = fw->system_table();
    firmware_is_64bit = 1;
  }
  void TearDown() override {
    if (check_problems) EXPECT_EQ(fw->problems(), std::vector<std::string>{});
    stub_system_table = nullptr;
    fw.reset();
  }
  virtual host::fake_firmware::config firmware_config() { return {}; }

  // The image's allocations still live, as {kind, type} pairs are compared
  // in tests: pool and page allocations of the given memory types.
  std::vector<host::allocation> live() const { return fw->live_allocations(); }

  std::optional<host::fake_firmware> fw;
  bool check_problems = true;
};

}  // namespace boot::test
