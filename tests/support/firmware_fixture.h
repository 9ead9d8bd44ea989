// A test case against the simulated firmware: a fresh firmware whose system
// table the stub uses, the stub's globals at their values at load, and a
// check at the end that nothing went wrong on the firmware's side.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "firmware/fake_firmware.h"
#include "stub_globals.h"

namespace boot::test {

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stub_globals();
    fw.emplace(firmware_config());
    stub_system_table = fw->handed_system_table();
    firmware_is_64bit = !fw->presentation();
  }
  void TearDown() override {
    if (check_problems) { EXPECT_EQ(fw->problems(), std::vector<std::string>{}); }
    reset_stub_globals();
    fw.reset();
  }
  virtual host::fake_firmware::config firmware_config() { return {}; }

  // A firmware of its own for the next case of a table. What went wrong on
  // the previous one's side (a double free, an event closed twice) is
  // checked before that firmware goes.
  void fresh_firmware(const host::fake_firmware::config &config) {
    if (check_problems) { EXPECT_EQ(fw->problems(), std::vector<std::string>{}) << "on the previous case's firmware"; }
    fw.emplace(config);
    stub_system_table = fw->handed_system_table();
    firmware_is_64bit = !fw->presentation();
  }
  void fresh_firmware() { fresh_firmware(firmware_config()); }

  // What the image still holds.
  std::vector<host::allocation> live() const { return fw->live_allocations(); }
  // The console as the firmware received it, carriage returns included.
  std::string console() const { return fw->console_text(); }

  std::optional<host::fake_firmware> fw;
  bool check_problems = true;
};

// The same test on firmware that presents itself as 32-bit firmware: its
// tables in their 32-bit layouts, every call through the mixed-mode seam.
template <class Test>
class ThirtyTwoBit : public Test {
 protected:
  host::fake_firmware::config firmware_config() override {
    host::fake_firmware::config c = Test::firmware_config();
    c.firmware_32bit = true;
    return c;
  }
};

}  // namespace boot::test
