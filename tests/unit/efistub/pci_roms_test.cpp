// Option-ROM records: what each holds, which devices get one, their order
// behind a loader's records, and every failure on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efistub/pci_roms.h"
#include "firmware_fixture.h"
#include "phys_arena.h"
#include "setup_data_list.h"

namespace boot::test {
namespace {

// An image with the signature and, from three bytes on, the size its header
// states in 512-byte units: what the image holds, up to the byte's 255.
std::vector<u8> rom_image(size_t bytes, u8 seed) {
  std::vector<u8> image(bytes);
  // The step of 7 is odd, so the bytes repeat after 256 and not sooner, and different seeds give
  // images that cannot be mistaken for each other.
  for (size_t i = 0; i < bytes; i++) image[i] = (u8)(seed + i * 7);
  if (bytes >= 2) image[0] = 0x55, image[1] = 0xaa;
  // 0x8000 bytes give 64 units, and anything below 512 gives 0. Without the cap, 16 MiB would be
  // 32768 units, which truncates to 0.
  if (bytes >= 3) image[2] = (u8)std::min<size_t>(bytes / 512, 255);
  return image;
}

template <class T>
T field(u64 record, u32 offset) {
  // Copying the bytes out avoids any demand on the alignment or type of the memory at the record's
  // address.
  T value;
  std::memcpy(&value, (const void *)(record + offset), sizeof value);
  return value;
}

class PciRoms : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    stub_log_level = 4;  // as with quiet: the errors still print
    // The parentheses zero the block, so its setup_data head starts at 0, an empty list.
    block = std::make_unique<boot_params>();
  }

  // The records of the chain, in order.
  std::vector<u64> records() const { return setup_data_records(block.get()); }

  host::pci_function &device(u8 bus, u8 dev, u8 fn, const std::vector<u8> &rom) {
    host::pci_function &f = fw->add_pci_function(0, bus, dev, fn, 0x0200, 0);
    // The ids are little-endian: vendor 0x1af4 and device 0x1010 plus the slot, so slot 2 reads
    // 0x1012. Ids that differ by slot show whether a record was filled from the right device.
    f.config[0] = 0xf4, f.config[1] = 0x1a, f.config[2] = (u8)(0x10 + dev), f.config[3] = 0x10;
    fw->set_option_rom(f, rom);
    return f;
  }

  void expect_record(u64 rec, const host::pci_function &f, const std::vector<u8> &rom) {
    // The link is zero exactly when the record is the last of the chain, so this checks both the
    // end and the joins.
    EXPECT_EQ(field<u64>(rec, 0x00) == 0, rec == records().back());
    EXPECT_EQ(field<u32>(rec, 0x08), 3u);
    // The length leaves out the 16-byte list header but counts the 0x30 bytes of fields before the
    // image. A ROM of 0x200 bytes states 0x230 and occupies 0x240.
    EXPECT_EQ(field<u32>(rec, 0x0c), rom.size() + 0x30);
    EXPECT_EQ(field<u16>(rec, 0x10), f.config16(0));
    EXPECT_EQ(field<u16>(rec, 0x12), f.config16(2));
    EXPECT_EQ(field<u32>(rec, 0x14), 0u);
    EXPECT_EQ(field<u64>(rec, 0x18), rom.size());
    EXPECT_EQ(field<u64>(rec, 0x20), f.segment);
    EXPECT_EQ(field<u64>(rec, 0x28), f.bus);
    EXPECT_EQ(field<u64>(rec, 0x30), f.device);
    EXPECT_EQ(field<u64>(rec, 0x38), f.function);
    EXPECT_EQ(std::memcmp((const void *)(rec + 0x40), rom.data(), rom.size()), 0);
    bool held = false;
    for (const auto &a : live())
      held |= a.address == rec && a.kind == host::allocation::pool && a.memory_type == EfiLoaderData &&
              a.bytes == rom.size() + 0x40;
    EXPECT_TRUE(held) << "the record is one loader-data pool allocation of the ROM's size + 0x40";
  }

  std::unique_ptr<boot_params> block;
};

TEST_F(PciRoms, NoDevicesLeaveTheListAlone) {
  collect_pci_roms(block.get());
  EXPECT_EQ(block->hdr.setup_data, 0u);
  EXPECT_TRUE(live().empty());
}

TEST_F(PciRoms, RecordsFollowTheLoadersInHandleOrder) {
  phys_arena loader(0x50000000, 0x1000);
  u64 first = append_setup_data(block.get(), loader, SETUP_TYPE_E820_EXTENSION, {1, 2, 3});
  std::vector<u8> a = rom_image(0x8000, 1), b = rom_image(0x200, 9);
  auto &fa = device(0, 2, 0, a);
  fw->add_pci_function(0, 0, 3, 0, 0x0200, 0);  // no ROM
  // Handle lookup succeeds here but hands back null, which must be skipped without losing the
  // device that follows.
  fw->install(fw->new_handle(), pci_io_protocol_guid, nullptr);  // the protocol without an interface
  auto &fb = device(3, 0x1f, 7, b);
  collect_pci_roms(block.get());

  std::vector<u64> chain = records();
  ASSERT_EQ(chain.size(), 3u);
  // The loader's record stays at the head; new ones go behind the tail, so walking the existing
  // chain comes before linking.
  EXPECT_EQ(chain[0], first);
  expect_record(chain[1], fa, a);
  expect_record(chain[2], fb, b);
  EXPECT_EQ(live().size(), 2u);  // the two records; the handle buffer is released
}

TEST_F(PciRoms, WhichImagesAreTaken) {
  constexpr u64 MiB = 1 << 20;
  struct {
    u64 claimed;   // RomSize
    size_t image;  // bytes behind RomImage (0: a null RomImage)
    // The 16 MiB limit is inclusive. The all-ones size also guards the sum for the allocation:
    // with 0x40 added it would wrap to 0x3f.
    bool taken;
  } cases[] = {
      {0, 0x100, false},
      {0x100, 0, false},
      {16 * MiB, 16 * MiB, true},
      {16 * MiB + 1, 0x100, false},
      {~0ull, 0x100, false},
      {1, 1, true},
  };
  for (const auto &c : cases) {
    fresh_firmware();
    block = std::make_unique<boot_params>();
    auto &f = fw->add_pci_function(0, 0, 4, 0, 0x0300, 0);
    fw->set_option_rom(f, rom_image(c.image, 3), c.claimed);
    collect_pci_roms(block.get());
    ASSERT_EQ(records().size(), c.taken ? 1u : 0u) << std::hex << c.claimed;
    if (c.taken) expect_record(records()[0], f, rom_image(c.image, 3));
    // Images refused for their size or a null pointer are passed over without a message.
    EXPECT_EQ(console(), "");
  }
}

// The kernel walks a ROM by the size its header states: an image the
// firmware reports as shorter than that is not handed on.
TEST_F(PciRoms, AHeaderStatingMoreThanTheImageHolds) {
  struct {
    const char *name;
    std::vector<u8> head;  // the image's first bytes; the rest counts up
    size_t image;
    std::optional<u64> claimed;  // RomSize, when not the image's size
    // The header's third byte times 512 is compared with the reported size: 4 gives 0x800 and
    // fits, 5 gives 0xa00 and does not. In the fifth row 8 units fit the 0x1000 bytes present but
    // exceed the 0x800 reported. Without both signature bytes, or with fewer than three bytes,
    // there is no stated size to compare.
    bool taken;
  } cases[] = {
      {"the header states the image", {0x55, 0xaa, 4}, 0x800, {}, true},
      {"the image holds more", {0x55, 0xaa, 4}, 0x900, {}, true},
      {"one unit more than the image", {0x55, 0xaa, 5}, 0x800, {}, false},
      {"255 units", {0x55, 0xaa, 0xff}, 0x1000, {}, false},
      {"the firmware reports less than it holds", {0x55, 0xaa, 8}, 0x1000, 0x800, false},
      {"no signature, no header", {0x55, 0xab, 0xff}, 0x800, {}, true},
      {"a first byte not the signature's", {0x54, 0xaa, 0xff}, 0x800, {}, true},
      {"too short to state a size", {0x55, 0xaa}, 2, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    block = std::make_unique<boot_params>();
    std::vector<u8> image = rom_image(c.image, 3);
    // The head overwrites the generated signature and size, so it must be no longer than the
    // image; the two-byte row has a two-byte head for that reason.
    std::copy(c.head.begin(), c.head.end(), image.begin());
    auto &f = fw->add_pci_function(0, 0, 4, 0, 0x0300, 0);
    fw->set_option_rom(f, image, c.claimed);
    collect_pci_roms(block.get());
    ASSERT_EQ(records().size(), c.taken ? 1u : 0u);
    u64 reported = c.claimed ? *c.claimed : c.image;
    if (c.taken) {
      expect_record(records()[0], f, image);
      EXPECT_EQ(console(), "");
      continue;
    }
    char message[160];
    std::snprintf(message, sizeof message,
                  "EFI stub: ERROR: Option ROM of 0000:00:04.0 states 0x%x bytes, more than its image's 0x%llx\r\n",
                  c.head[2] * 512, (unsigned long long)reported);
    EXPECT_EQ(console(), message);
    EXPECT_TRUE(live().empty()) << "the record is released";
  }
}

TEST_F(PciRoms, FailuresCostOnlyTheirDevice) {
  struct {
    const char *service;
    unsigned nth;
    std::string console;
  } cases[] = {
      {"AllocatePool", 1, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"PciIo.Pci.Read", 1, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"PciIo.Pci.Read", 2, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"PciIo.GetLocation", 1, ""},
      {"HandleProtocol", 1, ""},
  };
  std::vector<u8> a = rom_image(0x400, 1), b = rom_image(0x600, 2);
  for (const auto &c : cases) {
    fresh_firmware();
    block = std::make_unique<boot_params>();
    device(0, 1, 0, a);
    auto &second = device(0, 2, 0, b);
    // Calls are counted from here, and the first device is handled first, so the first or second
    // call of a service falls on it. For the reads, call 1 fetches the vendor and call 2 the
    // device id.
    fw->fail(c.service, c.nth, EFI_DEVICE_ERROR);
    collect_pci_roms(block.get());
    std::string what = std::string(c.service) + " #" + std::to_string(c.nth);
    EXPECT_EQ(console(), c.console) << what;
    ASSERT_EQ(records().size(), 1u) << what;
    // Being the sole record, the second device's must also end the chain: a link left by the
    // failed one would show up here.
    expect_record(records()[0], second, b);
    EXPECT_EQ(live().size(), 1u) << what << ": a record not completed is released";
  }
}

// 32-bit firmware writes four-byte location numbers; the record holds them
// as whole 64-bit numbers.
class PciRoms32 : public ThirtyTwoBit<PciRoms> {};

TEST_F(PciRoms32, LocationNumbersAreWidened) {
  std::vector<u8> rom = rom_image(0x300, 4);
  // All three numbers are nonzero, and the record is read back as 64-bit fields, so stale upper
  // halves or neighbouring values run together would fail the comparison.
  auto &f = device(3, 0x1f, 7, rom);
  collect_pci_roms(block.get());
  ASSERT_EQ(records().size(), 1u);
  expect_record(records()[0], f, rom);
}

TEST_F(PciRoms, NoHandlesFoundEndsTheStepSilently) {
  // A device with a usable ROM is present, so the empty list comes from the failed lookup and not
  // from having nothing to collect.
  device(0, 1, 0, rom_image(0x400, 1));
  fw->fail("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  collect_pci_roms(block.get());
  EXPECT_EQ(block->hdr.setup_data, 0u);
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace boot::test
