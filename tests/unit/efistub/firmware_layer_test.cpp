// The firmware-call layer: GUID constants, status widths, configuration-table
// lookup on 64-bit and 32-bit firmware, and table reads at 32-bit offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "efistub/firmware.h"
#include "efistub/stub_config_table.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// The 16 bytes of a GUID from its published text form, laid out here (the
// first three fields little-endian, the last eight bytes in order) so that
// nothing of the code under test builds the expected value.
efi_guid parse_guid(const std::string &text) {
  unsigned a, b, c, d[8];
  // Eleven conversions: three fields of 8, 4 and 4 hex digits, then eight single bytes, with the
  // fourth dash falling after the second of them.
  EXPECT_EQ(sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                   &d[4], &d[5], &d[6], &d[7]),
            11)
      << text;
  efi_guid g;
  // Lowest byte first: 5b1b31a1 is stored as a1 31 1b 5b. The same shift serves the two 16-bit
  // fields at offsets 4 and 6, so 9562 becomes 62 95.
  for (int i = 0; i < 4; i++) g.b[i] = (u8)(a >> 8 * i);
  for (int i = 0; i < 2; i++) g.b[4 + i] = (u8)(b >> 8 * i);
  for (int i = 0; i < 2; i++) g.b[6 + i] = (u8)(c >> 8 * i);
  for (int i = 0; i < 8; i++) g.b[8 + i] = (u8)d[i];
  return g;
}

TEST(EfiGuids, ConstantsMatchTheirPublishedText) {
  // Several of these differ in a single digit, such as the text input and output protocols
  // (387477c1 and 387477c2) or the two tables starting eb9d2d30 and eb9d2d31. Comparing the full
  // 16 bytes catches a constant swapped with its near twin.
  struct {
    const efi_guid &guid;
    const char *text;
  } cases[] = {
      {loaded_image_protocol_guid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
      {device_path_protocol_guid, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
      {device_path_from_text_protocol_guid, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
      {simple_text_input_protocol_guid, "387477c1-69c7-11d2-8e39-00a0c969723b"},
      {simple_text_output_protocol_guid, "387477c2-69c7-11d2-8e39-00a0c969723b"},
      {simple_file_system_protocol_guid, "964e5b22-6459-11d2-8e39-00a0c969723b"},
      {file_info_guid, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
      {load_file2_protocol_guid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
      {pci_io_protocol_guid, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
      {graphics_output_protocol_guid, "9042a9de-23dc-4a38-96fb-7aded080516a"},
      {edid_discovered_protocol_guid, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"},
      {edid_active_protocol_guid, "bd8c1056-9f36-44ec-92a8-a6337f817986"},
      {console_out_device_guid, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
      {smbios_protocol_guid, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
      {apple_properties_protocol_guid, "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0"},
      {apple_set_os_protocol_guid, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077"},
      {rng_protocol_guid, "3152bca5-eade-433d-862e-c01cdc291f44"},
      {tcg2_protocol_guid, "607f766c-7455-42be-930b-e4d76db2720f"},
      {cc_measurement_protocol_guid, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
      {memory_attribute_protocol_guid, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
      {global_variable_guid, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {dxe_services_table_guid, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
      {smbios_table_guid, "eb9d2d31-2d88-11d3-9a16-0090273fc14d"},
      {smbios3_table_guid, "f2fd1544-9794-4a2c-992e-e5bbcf20e394"},
      {memory_acceptance_protocol_guid, "c5a010fe-38a7-4531-8a4a-0500d2fd1649"},
      {unaccepted_bitmap_table_guid, "d5d1de3c-105c-44f9-9ea9-bcef98120031"},
      {boot_memory_map_table_guid, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
      {boot_seed_table_guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
      {event_log_table_guid, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
      {TAVIK_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
      {memory_overwrite_request_guid, "e20939be-32d4-41be-a150-897f85d49829"},
      {mok_state_variable_guid, "605dab50-e046-4300-abb6-3dd810dd8b23"},
      {EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
      {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
      {EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
      {ACPI_20_TABLE_GUID, "8868e871-e4f1-11d3-bc22-0080c73c8881"},
      {ACPI_TABLE_GUID, "eb9d2d30-2d88-11d3-9a16-0090273fc14d"},
  };
  for (const auto &c : cases) {
    efi_guid want = parse_guid(c.text);
    EXPECT_EQ(std::memcmp(c.guid.b, want.b, 16), 0) << c.text;
  }
}

TEST(EfiStatus, WideningMovesTheErrorBit) {
  // The error flag is the top bit of the status, bit 31 in 32-bit firmware and bit 63 in 64-bit.
  // 0x80000002 therefore widens to 0x8000000000000002, while values without the flag, even
  // 0x7fffffff, keep their number. Each pair is checked in both directions, so narrowing has to
  // undo widening exactly.
  struct {
    u32 narrow;
    efi_status wide;
  } cases[] = {
      {0x80000002, EFI_INVALID_PARAMETER}, {0x80000005, EFI_BUFFER_TOO_SMALL}, {0x8000000e, EFI_NOT_FOUND},
      {0, EFI_SUCCESS},                    {1, 1},                             {0x7fffffff, 0x7fffffff},
  };
  for (auto c : cases) {
    EXPECT_EQ(efi_status_widen(c.narrow), c.wide) << std::hex << c.narrow;
    EXPECT_EQ(efi_status_narrow(c.wide), c.narrow) << std::hex << c.wide;
  }
}

class ConfigTableLookup : public FirmwareTest {};

TEST_F(ConfigTableLookup, FirstEntryOfAGuidWins) {
  // The variables serve as distinct addresses, and their contents do not matter. The entry for
  // other goes in first, so the lookup has to step past a GUID that does not match.
  static u8 first, second, other;
  fw->set_config_table(rng_protocol_guid, &other);
  fw->set_config_table(smbios_table_guid, &first);
  EXPECT_EQ(stub_config_table_lookup(smbios_table_guid), &first);
  EXPECT_EQ(stub_config_table_lookup(dxe_services_table_guid), nullptr);

  // The firmware's own array may hold a GUID twice.
  efi_configuration_table *array = fw->system_table()->ConfigurationTable;
  // The third entry is written straight into the array, because it has to repeat a GUID that is
  // already there. The count must be raised along with it, or the lookup would stop after two
  // entries and the duplicate would go untested.
  array[2] = {smbios_table_guid, &second};
  fw->system_table()->NumberOfTableEntries = 3;
  EXPECT_EQ(stub_config_table_lookup(smbios_table_guid), &first);
}

TEST_F(ConfigTableLookup, CountIsItsLowHalfTakenSigned) {
  static u8 table;
  fw->set_config_table(smbios_table_guid, &table);
  // The array holds one real entry. 0x100000001 has a low half of 1, so the entry is found.
  // 0x80000001 and 0xffffffff are negative as signed 32-bit numbers, so the lookup must find
  // nothing, as with 0, and not walk billions of entries.
  struct {
    u64 count;
    bool found;
  } cases[] = {{1, true}, {0x100000001, true}, {0x80000001, false}, {0xffffffff, false}, {0, false}};
  for (auto c : cases) {
    fw->system_table()->NumberOfTableEntries = c.count;
    EXPECT_EQ(stub_config_table_lookup(smbios_table_guid) != nullptr, c.found) << std::hex << c.count;
  }
}

// A system table and loaded image in the 32-bit layout, as 32-bit firmware
// leaves them below 4 GiB.
TEST_F(ConfigTableLookup, ThirtyTwoBitFirmwareLayouts) {
  auto *st = fw->make<efi_system_table_32>();
  // An entry here is a 16-byte GUID and a 4-byte address, 20 bytes in all against 24 in the 64-bit
  // layout. Reading with the wrong stride would miss the second entry's GUID.
  auto *array = static_cast<efi_configuration_table_32 *>(fw->firmware_memory(3 * 20));
  array[0] = {rng_protocol_guid, 0x1000};
  array[1] = {smbios_table_guid, 0x2000};
  array[2] = {smbios_table_guid, 0x3000};
  static const efi_char16 vendor[] = u"Old";
  // The pointer fields in this layout are 32 bits wide, so the casts below keep the full address
  // just because the memory lies under 4 GiB.
  st->Hdr.Revision = 0x20000;
  st->FirmwareVendor = (u32)(u64)fw->firmware_memory(sizeof vendor);
  // sizeof counts the terminator too: four 16-bit units, 8 bytes. The vendor string is later read
  // up to its zero, so that has to be copied as well.
  std::memcpy((void *)(u64)st->FirmwareVendor, vendor, sizeof vendor);
  st->NumberOfTableEntries = 3;
  st->ConfigurationTable = (u32)(u64)array;
  // The pointer keeps its 64-bit type, and firmware_is_64bit tells the layer how to read what is
  // behind it. The two have to change together, or fields would be fetched from the wrong offsets.
  stub_system_table = reinterpret_cast<efi_system_table *>(st);
  firmware_is_64bit = 0;

  // The SMBIOS GUID is listed twice, and the earlier entry wins here as it does in the 64-bit
  // layout. The addresses are plain numbers that are compared and not followed.
  EXPECT_EQ(stub_config_table_lookup(smbios_table_guid), (void *)0x2000);
  EXPECT_EQ(stub_config_table_lookup(tcg2_protocol_guid), nullptr);
  EXPECT_EQ(firmware::revision(), 0x20000u);
  EXPECT_EQ(std::u16string((const char16_t *)firmware::vendor()), u"Old");

  auto *li = fw->make<efi_loaded_image_protocol_32>();
  // The size is in bytes, not characters, and comes back unchanged. The 32-bit address 0x12345
  // must arrive as a full pointer with nothing from the neighbouring field in its high half.
  li->LoadOptionsSize = 6;
  li->LoadOptions = 0x12345;
  firmware::load_options options = firmware::loaded_image_options(li);
  EXPECT_EQ(options.address, (const void *)0x12345);
  EXPECT_EQ(options.bytes, 6u);
}

}  // namespace
}  // namespace boot::test
