// The Secure Boot state from the firmware's variables, and the
// memory-overwrite request.
#include <gtest/gtest.h>

#include "efistub/secure_boot.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// Fills the fake firmware with variables, asks secure_boot_state() or request_memory_overwrite()
// to act on them, and compares the result and the exact console text. The state is 1 when it
// cannot be determined, 2 when Secure Boot is not in force and 3 when it is. SecureBoot has to be
// 1 for state 3, and then either SetupMode or a volatile MokSBStateRT holding 1 brings it back to
// 2. The overwrite request returns nothing that is checked, so its tests look at the variable and
// at the count of writes.
constexpr u32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The three bits add up to 7. In the Secure Boot table, the non-volatile bit is all that separates
// a MokSBStateRT that is heeded from one that is ignored.
constexpr u32 nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | bs_rt;

class SecureBootState : public FirmwareTest {};

TEST_F(SecureBootState, FromTheVariables) {
  struct variable {
    const char16_t *name;
    const efi_guid *vendor;
    u32 attributes;
    std::vector<u8> value;
  };
  const efi_guid *global = &global_variable_guid, *mok = &mok_state_variable_guid;
  struct {
    const char *what;
    std::vector<variable> variables;
    u8 state;
    // The whole console output, so an empty string also demands that nothing else was printed.
    const char *message;
  } cases[] = {
      {"no SecureBoot variable", {}, 2, ""},
      {"enforcing", {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {0}}}, 3,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"enforcing, no SetupMode", {{u"SecureBoot", global, bs_rt, {1}}}, 3,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"off", {{u"SecureBoot", global, bs_rt, {0}}, {u"SetupMode", global, bs_rt, {0}}}, 2, ""},
      {"setup mode", {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {1}}}, 2, ""},
      {"a loader before us switched validation off",
       {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {0}}, {u"MokSBStateRT", mok, bs_rt, {1}}},
       2, ""},
      {"the same word, but non-volatile: not trusted",
       {{u"SecureBoot", global, bs_rt, {1}},
        {u"SetupMode", global, bs_rt, {0}},
        {u"MokSBStateRT", mok, nv_bs_rt, {1}}},
       3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"the loader kept validation on",
       {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {0}}, {u"MokSBStateRT", mok, bs_rt, {0}}},
       3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"a loader's word other than 1 does not switch validation off",
       {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {0}}, {u"MokSBStateRT", mok, bs_rt, {2}}},
       3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      // An empty variable reads as success with nothing written: SecureBoot's
      // 1 must not be taken for the loader's word.
      {"an empty volatile MokSBStateRT",
       {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {0}}, {u"MokSBStateRT", mok, bs_rt, {}}},
       3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      // SetupMode is read into one byte: a longer one fails the read and
      // leaves the byte 0.
      {"SetupMode of two bytes", {{u"SecureBoot", global, bs_rt, {1}}, {u"SetupMode", global, bs_rt, {1, 0}}}, 3,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"SecureBoot of two bytes", {{u"SecureBoot", global, bs_rt, {1, 0}}}, 1,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
  };
  for (const auto &c : cases) {
    // Every row gets a new firmware, so no variable carries over from the row before. The stub's
    // table pointer has to follow at once, as it still refers to the firmware just replaced.
    fw.emplace();
    stub_system_table = fw->system_table();
    stub_log_level = 10;  // let the information message through
    for (const auto &v : c.variables) fw->set_variable(v.name, *v.vendor, v.attributes, v.value);
    // Compared as a number: a missing SecureBoot variable gives 2, but one whose value does not
    // fit the single byte gives 1.
    EXPECT_EQ(secure_boot_state(), c.state) << c.what;
    EXPECT_EQ(console(), c.message) << c.what;
  }
}

TEST_F(SecureBootState, AVariableThatCannotBeReadLeavesTheStateUndetermined) {
  fw->set_variable(u"SecureBoot", global_variable_guid, bs_rt, {1});
  // The variable exists and holds 1, but reading it reports a device error. That is kept apart
  // from a variable that is not found, which would give state 2 and no message.
  fw->fail("GetVariable(SecureBoot)", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(secure_boot_state(), 1);
  // Unlike the table above, this test does not raise the log level: the error is shown without
  // that.
  EXPECT_EQ(console(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

class MemoryOverwrite : public FirmwareTest {};

TEST_F(MemoryOverwrite, RequestedOnlyWhereTheVariableExists) {
  request_memory_overwrite();
  // Without the variable the firmware does not offer the feature, so the request must neither
  // write nor create it.
  EXPECT_EQ(fw->calls("SetVariable"), 0u);
  EXPECT_FALSE(fw->variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid));

  fw->set_variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid, nv_bs_rt, {0});
  request_memory_overwrite();
  EXPECT_EQ(fw->variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid), std::vector<u8>{1});
  // The write keeps the attributes the variable had: 7 is non-volatile, boot-service and runtime
  // access together.
  EXPECT_EQ(fw->variable_attributes(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid), 7u);
  EXPECT_EQ(console(), "");
}

TEST_F(MemoryOverwrite, AFailedWriteIsNotReported) {
  fw->set_variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid, nv_bs_rt, {0});
  fw->fail("SetVariable", 1, EFI_WRITE_PROTECTED);
  request_memory_overwrite();
  // The one call is the request's own write: filling the fake beforehand is not counted, and a
  // failed write is not tried again.
  EXPECT_EQ(fw->calls("SetVariable"), 1u);
  EXPECT_EQ(console(), "");
}

}  // namespace
}  // namespace boot::test
