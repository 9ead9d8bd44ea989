// Apple firmware: the device-properties record and its size retries, the
// SMBIOS product lookup (protocol, then table) and the announcement to the
// firmware. No Apple machine is at hand, so these paths run only here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efistub/apple.h"
#include "efistub/smbios.h"
#include "firmware/apple.h"
#include "firmware/smbios.h"
#include "firmware_fixture.h"
#include "phys_arena.h"
#include "setup_data_list.h"

namespace boot::test {
namespace {

using host::smbios_structure;
using host::smbios_system_information;

// A warning: no error bit, yet no success either.
constexpr efi_status warn_buffer_too_small = 4;

const std::string vendor_call = "vendor:Apple Inc.";
const std::string version_call = "version:Mac OS X 10.9";

std::vector<u8> blob(size_t bytes, u8 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; i++) b[i] = (u8)(seed + i);
  return b;
}

class Apple : public FirmwareTest {
 protected:
  host::fake_firmware::config firmware_config() override {
    host::fake_firmware::config c;
    c.vendor = u"Apple";
    return c;
  }
  void SetUp() override {
    FirmwareTest::SetUp();
    stub_log_level = 4;  // as with quiet: the errors still print
    block = std::make_unique<boot_params>();
  }
  void fresh(bool is_64bit = true) {
    host::fake_firmware::config c = firmware_config();
    c.firmware_32bit = !is_64bit;
    fresh_firmware(c);
    firmware_is_64bit = is_64bit;
    block = std::make_unique<boot_params>();
  }

  std::vector<u64> records() const { return setup_data_records(block.get()); }
  // The payload of the type-5 record, and its length field.
  std::vector<u8> properties_record(u64 rec) const {
    u32 type, len;
    std::memcpy(&type, (const void *)(rec + 8), 4);
    std::memcpy(&len, (const void *)(rec + 12), 4);
    EXPECT_EQ(type, 5u);
    const u8 *p = (const u8 *)(rec + 16);
    return std::vector<u8>(p, p + len);
  }

  std::unique_ptr<boot_params> block;
};

TEST_F(Apple, PropertiesRecord) {
  phys_arena loader(0x50000000, 0x1000);
  u64 first = append_setup_data(block.get(), loader, SETUP_TYPE_E820_EXTENSION, {9});
  auto &props = host::add_apple_properties(*fw, 0x10000, blob(100, 1));
  apple_firmware_quirks(block.get());
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records()[0], first);
  EXPECT_EQ(properties_record(records()[1]), props.blob);
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(live()[0].address, records()[1]);
  EXPECT_EQ(live()[0].bytes, 116u);
  EXPECT_EQ(live()[0].memory_type, EfiLoaderData);
  EXPECT_EQ(console(), "");
}

TEST_F(Apple, PropertiesSizeRetries) {
  struct {
    const char *what;
    std::vector<size_t> sizes;  // the blob's size at each get_all call
    const char *failing;        // a call that answers `status` ("" none)
    unsigned failing_nth;
    efi_status status;
    bool overstate;
    size_t record;  // the record's payload, 0 none
    std::vector<u64> allocations;
  } cases[] = {
      {"grows once", {100, 120, 120}, "", 0, 0, false, 120, {116, 136}},
      // the record holds what the copy reported, not the room it had
      {"shrinks", {100, 80}, "", 0, 0, false, 80, {116}},
      // a failed copy is no property set: nothing reaches the kernel
      {"copy fails", {100, 100}, "AppleProperties.GetAll", 2, EFI_DEVICE_ERROR, false, 0, {116}},
      {"copy answers a warning", {100, 100}, "AppleProperties.GetAll", 2, warn_buffer_too_small, false, 0, {116}},
      {"copy overstated", {100, 100}, "", 0, 0, true, 0, {116}},
      {"empty", {0}, "", 0, 0, false, 0, {}},
      {"no memory", {100}, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false, 0, {}},
      // a set that keeps growing is asked for a bounded number of times
      {"never settles", {8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88}, "", 0, 0, false, 0,
       {24, 32, 40, 48, 56, 64, 72, 80}},
  };
  for (const auto &c : cases) {
    fresh();
    auto &props = host::add_apple_properties(*fw, 0x10000, blob(c.sizes[0], 5));
    props.overstate_size = c.overstate;
    fw->on_call("AppleProperties.GetAll", [&props, &c](unsigned n) {
      props.blob = blob(c.sizes[std::min<size_t>(n - 1, c.sizes.size() - 1)], 5);
    });
    if (*c.failing) fw->fail(c.failing, c.failing_nth, c.status);
    apple_firmware_quirks(block.get());

    std::vector<u64> asked;
    for (const auto &a : fw->allocation_log())
      if (a.kind == host::allocation::pool && a.memory_type == EfiLoaderData) asked.push_back(a.bytes);
    EXPECT_EQ(asked, c.allocations) << c.what;
    ASSERT_EQ(records().size(), c.record ? 1u : 0u) << c.what;
    EXPECT_EQ(live().size(), c.record ? 1u : 0u) << c.what;
    if (c.record) { EXPECT_EQ(properties_record(records()[0]), blob(c.record, 5)) << c.what; }
    bool no_memory = std::string(c.failing) == "AllocatePool";
    EXPECT_EQ(console(), no_memory ? "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n" : "")
        << c.what;
  }
}

// get_all answering that it needs 0xfffffff0 bytes: with the header the
// record's size would pass what 32-bit firmware can be asked for.
EFI_ABI efi_status needs_almost_4g(apple_properties_protocol *, void *, u32 *size) {
  *size = 0xfffffff0;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(Apple, PropertiesSizeNearTheTopIsRefused) {
  auto &props = host::add_apple_properties(*fw, 0x10000, {});
  props.protocol->get_all = needs_almost_4g;
  apple_firmware_quirks(block.get());
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
  EXPECT_TRUE(records().empty());
}

TEST_F(Apple, UnsupportedPropertiesVersionStillAnnounces) {
  host::add_apple_properties(*fw, 0x20000, blob(10, 1));
  host::add_smbios_protocol(*fw, {smbios_system_information("MacBookPro15,1")});
  auto &os = host::add_apple_set_os(*fw, 2);
  apple_firmware_quirks(block.get());
  EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(fw->calls("AppleProperties.GetAll"), 0u);
  EXPECT_EQ(os.calls, (std::vector<std::string>{vendor_call, version_call}));
}

TEST_F(Apple, Announcement) {
  struct {
    const char *product;
    u64 version;
    std::vector<std::string> calls;
  } cases[] = {
      {"MacBookPro11,3", 2, {vendor_call, version_call}},
      {"MacBookPro16,4", 7, {vendor_call, version_call}},
      {"MacBookPro15,1", 1, {version_call}},
      {"MacBookPro15,1", 0, {}},
      {"MacBookPro15,2", 2, {}},
      {"MacBookPro15,1x", 2, {}},
      {"MacBookPro15", 2, {}},
      {"", 2, {}},
  };
  for (const auto &c : cases) {
    fresh();
    host::add_smbios_protocol(*fw, {smbios_structure(0, 0, {1, 2}, {"BIOS vendor"}),
                                    smbios_system_information(c.product)});
    auto &os = host::add_apple_set_os(*fw, c.version);
    apple_firmware_quirks(block.get());
    EXPECT_EQ(os.calls, c.calls) << c.product << " v" << c.version;
    EXPECT_EQ(console(), "");
  }
}

TEST_F(Apple, AnnouncementFailuresAreReported) {
  host::add_smbios_protocol(*fw, {smbios_system_information("MacBookPro14,3")});
  host::add_apple_set_os(*fw, 2);
  fw->fail("AppleSetOs.SetOsVendor", 1, EFI_DEVICE_ERROR);
  fw->fail("AppleSetOs.SetOsVersion", 1, EFI_DEVICE_ERROR);
  apple_firmware_quirks(block.get());
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
            "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

TEST_F(Apple, NothingToAnnounceWith) {
  host::add_smbios_protocol(*fw, {smbios_system_information("MacBookPro13,3")});
  apple_firmware_quirks(block.get());  // no apple_set_os protocol
  EXPECT_EQ(console(), "");
  fresh();
  auto &os = host::add_apple_set_os(*fw, 2);
  apple_firmware_quirks(block.get());  // no SMBIOS at all
  EXPECT_TRUE(os.calls.empty());
}

TEST_F(Apple, ProtocolsWithoutAnInterfaceAreAbsent) {
  fw->install(fw->new_handle(), apple_properties_protocol_guid, nullptr);
  fw->install(fw->new_handle(), apple_set_os_protocol_guid, nullptr);
  host::add_smbios_protocol(*fw, {smbios_system_information("MacBookPro15,1")});
  apple_firmware_quirks(block.get());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(console(), "");
}

TEST_F(Apple, ThirtyTwoBitFirmwareIsNotAskedToAnnounce) {
  fresh(false);
  auto &props = host::add_apple_properties(*fw, 0x10000, blob(100, 1));
  host::add_smbios_protocol(*fw, {smbios_system_information("MacBookPro15,1")});
  host::add_smbios_table(*fw, {smbios_system_information("MacBookPro15,1")});
  auto &os = host::add_apple_set_os(*fw, 2);
  apple_firmware_quirks(block.get());
  // The properties still reach the kernel.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(properties_record(records()[0]), props.blob);
  EXPECT_TRUE(os.calls.empty());
  EXPECT_EQ(fw->calls("Smbios.GetNext"), 0u);
}

TEST_F(Apple, ProductFromTheTableWhenTheProtocolHasNone) {
  // Damage to the entry point: a byte at an offset changed by a delta.
  struct damage {
    unsigned at;
    int delta;
  };
  std::vector<u8> mbp = smbios_system_information("MacBookPro15,1");
  struct {
    const char *what;
    bool protocol;  // an SMBIOS protocol without a type-1 structure
    std::vector<std::vector<u8>> structures;
    bool end_marker;
    std::vector<damage> damaged;
    bool announced;
  } cases[] = {
      {"table only", false, {mbp}, true, {}, true},
      {"protocol without type 1", true, {mbp}, true, {}, true},
      {"behind other structures", false,
       {smbios_structure(0, 0, {1, 2, 3}, {"vendor", "version"}), smbios_structure(3, 3, {0}, {}), mbp}, true, {},
       true},
      {"no end marker", false, {smbios_structure(0, 0, {1}, {"a"}), mbp}, false, {}, true},
      {"end of table first", false, {smbios_structure(127, 9, {}, {}), mbp}, true, {}, false},
      {"no type 1", false, {smbios_structure(0, 0, {1}, {"a"})}, true, {}, false},
      {"anchor", false, {mbp}, true, {{0, 1}}, false},
      {"anchor's last byte", false, {mbp}, true, {{3, 1}, {4, -1}}, false},
      {"intermediate anchor", false, {mbp}, true, {{0x14, 1}}, false},
      {"entry checksum", false, {mbp}, true, {{4, 1}}, false},
      // a longer entry point whose sum over its own length is wrong
      {"entry length", false, {mbp}, true, {{5, 1}, {4, -1}, {0x1f, 1}}, false},
      // the entry point's own sum kept right
      {"intermediate checksum", false, {mbp}, true, {{0x15, 1}, {4, -1}}, false},
      // 16 bytes: its own sum still right, the fields after it left behind
      {"entry point shorter than its fields", false, {mbp}, true, {{5, -0xf}, {4, 0xf}}, false},
  };
  for (const auto &c : cases) {
    fresh();
    if (c.protocol) host::add_smbios_protocol(*fw, {smbios_structure(2, 2, {1}, {"board"})});
    auto table = host::add_smbios_table(*fw, c.structures, c.end_marker);
    for (const damage &d : c.damaged) table.entry[d.at] = (u8)(table.entry[d.at] + d.delta);
    auto &os = host::add_apple_set_os(*fw, 2);
    apple_firmware_quirks(block.get());
    EXPECT_EQ(!os.calls.empty(), c.announced) << c.what;
  }
}

TEST(SmbiosString, Numbers) {
  std::vector<u8> s = smbios_structure(1, 0, {1, 2, 0, 3, 9}, {"first", "second"});
  auto *record = reinterpret_cast<const smbios_header *>(s.data());
  const u8 *end = s.data() + s.size();
  const u8 *formatted = s.data() + 4;
  struct {
    unsigned at;  // of the number byte
    const char *want;
  } cases[] = {{0, "first"}, {1, "second"}, {2, "first"}, {3, nullptr}, {4, nullptr}};
  for (const auto &c : cases) {
    const char *got = smbios_string(record, formatted + c.at, end);
    if (c.want) EXPECT_STREQ(got, c.want) << c.at;
    else EXPECT_EQ(got, nullptr) << c.at;
  }
  EXPECT_EQ(smbios_string(nullptr, formatted, end), nullptr);
  // The number must be a byte of the formatted part: the set's last zero
  // would otherwise name the first string.
  EXPECT_EQ(smbios_string(record, s.data() + s.size() - 1, end), nullptr);
  // A string that runs into the end of what may be read is none.
  EXPECT_EQ(smbios_string(record, formatted + 1, end - 3), nullptr);
  EXPECT_STREQ(smbios_string(record, formatted, end - 8), "first");
}

TEST(SmbiosString, EmptyStringSet) {
  std::vector<u8> s = smbios_structure(1, 0, {1, 0}, {});  // numbers 0 and 1 both mean the first string
  auto *record = reinterpret_cast<const smbios_header *>(s.data());
  std::vector<u8> numbers = {0, 1, 2};
  for (u8 &n : numbers) {
    s[5] = n;  // the formatted part's second byte
    const char *got = smbios_string(record, s.data() + 5, s.data() + s.size());
    if (n < 2) EXPECT_STREQ(got, "") << (int)n;
    else EXPECT_EQ(got, nullptr) << (int)n;
  }
}

}  // namespace
}  // namespace boot::test
