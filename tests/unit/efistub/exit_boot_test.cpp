// Leaving boot services, and shutting off PCI bus mastering first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "boot/globals.h"
#include "efistub/exit_boot.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::allocation;

// Runs exit_boot against a fake firmware and judges it by the call log, the allocations still
// live, and what landed in a zeroed boot_params block. SetUp builds the block after the base
// fixture is ready, so tests that loop over cases can call TearDown and SetUp to start afresh.
// Hooks set with on_call fire inside a firmware call, which lets a test change the memory map in
// the middle of exit_boot. The PciDma tests further down drive disable_pci_dma on its own and read
// the result back from the configuration space of fake PCI functions.
class ExitBoot : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    block = std::make_unique<boot_params>();
    std::memset(block.get(), 0, sizeof *block);
  }
  efi_status exit() { return exit_boot(fw->image_handle(), block.get(), &extension, &extension_size); }
  // n reserved pages apart from each other: two descriptors each.
  void fragment(unsigned n) {
    // The step is 0x2000 but the length 0x1000, so 0x20000000 and 0x20002000 are reserved with a
    // page left between them, and neighbouring ranges cannot merge into one descriptor.
    for (unsigned i = 0; i < n; i++) fw->set_memory(EfiReservedMemoryType, 0x20000000 + i * 0x2000, 0x1000);
  }
  memmap_record *installed() { return static_cast<memmap_record *>(fw->config_table(boot_memory_map_table_guid)); }
  // The calls after the first ExitBootServices.
  std::vector<std::string> calls_after_first_exit() {
    const auto &log = fw->call_log();
    auto first = std::find(log.begin(), log.end(), "ExitBootServices");
    // Starting at first + 1 leaves out the first exit itself, so a retry shows up as an
    // "ExitBootServices" in the result. The list is also empty when no exit was tried at all.
    return first == log.end() ? std::vector<std::string>{} : std::vector<std::string>(first + 1, log.end());
  }

  std::unique_ptr<boot_params> block;
  void *extension = nullptr;
  u32 extension_size = 0;
};

TEST_F(ExitBoot, LeavesWithTheFinalMapInstalledAndDescribed) {
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_TRUE(fw->boot_services_exited());
  EXPECT_EQ(extension, nullptr);
  memmap_record *map = installed();
  ASSERT_NE(map, nullptr);
  // One allocation is left: the installed record, 0x28 bytes plus its descriptor buffer. The
  // earlier map has been freed, and a map this small gets no extension.
  EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pool, (u64)map, 0x28 + map->buffer_bytes,
                                              EfiACPIReclaimMemory}}));
  EXPECT_EQ(map->map_bytes, fw->memory_map().size() * 48);

  const efi_info &info = block->efi_info;
  EXPECT_EQ(info.efi_loader_signature, EFI64_LOADER_SIGNATURE);
  // efi_info holds addresses as two 32-bit halves. The high half is widened before the shift,
  // since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ((u64)info.efi_systab_hi << 32 | info.efi_systab, (u64)fw->system_table());
  EXPECT_EQ((u64)info.efi_memmap_hi << 32 | info.efi_memmap, (u64)map->descriptors);
  EXPECT_EQ(info.efi_memmap_size, map->map_bytes);
  EXPECT_EQ(info.efi_memdesc_size, 48u);
  EXPECT_EQ(info.efi_memdesc_version, 1u);
  // The first four calls fetch a map and free it again; the next four build the one that stays.
  // The table is installed before the last GetMemoryMap because ExitBootServices accepts just the
  // key of the current map, so nothing that could change the map may come between that fetch and
  // the exit.
  EXPECT_EQ(fw->call_log(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap", "FreePool",
                                                      "GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                      "GetMemoryMap", "ExitBootServices"}));
}

TEST_F(ExitBoot, MapChangedOnceRetriesIntoTheSameBuffer) {
  u32 size_before = 0;
  u64 memmap_before = 0;
  // The page is allocated before the key is judged, so the first exit fails. efi_info is sampled
  // here because it already describes the first map at this point and is rewritten by the retry.
  fw->on_call("ExitBootServices", [&](unsigned n) {
    if (n != 1) return;
    size_before = block->efi_info.efi_memmap_size;
    memmap_before = block->efi_info.efi_memmap;
    fw->firmware_allocates_page();  // a timer's allocation: the key is stale
  });
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_EQ(fw->calls("ExitBootServices"), 2u);
  // The retry makes no AllocatePool call: the buffer has room to spare for the growth, here two
  // descriptors or 96 bytes.
  EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  EXPECT_EQ(block->efi_info.efi_memmap, memmap_before);
  EXPECT_EQ(block->efi_info.efi_memmap_size, size_before + 2 * 48);
  EXPECT_EQ(installed()->map_bytes, size_before + 2 * 48);
  EXPECT_EQ(installed()->map_key, fw->map_key());
  EXPECT_EQ(live().size(), 1u);
}

// The retry's map is held to what the first fetch is: a size past the
// buffer or a stride shorter than a descriptor never reaches efi_info (the
// E820 conversion would walk it), and there is no second exit. A map that
// fills the buffer to its last byte is a map like any other.
TEST_F(ExitBoot, TheRetrysMapIsCheckedAsTheFirstIs) {
  // overreported_map_bytes is added to the true size. With ten descriptors (480 bytes) and a
  // buffer of 800, the second case adds 321 and reports 801, while the last adds 320 and reports
  // exactly 800. A descriptor has 40 bytes of fields, so a stride of 39 is the largest that is too
  // short.
  struct {
    const char *answer;
    std::function<void()> misreport;
    bool taken;
  } cases[] = {
      {"a map larger than the buffer",
       [this] { fw->overreported_map_bytes = installed()->buffer_bytes; }, false},
      {"a map one byte past the buffer",
       [this] { fw->overreported_map_bytes = installed()->buffer_bytes + 1 - fw->memory_map().size() * 48; }, false},
      {"descriptors of 39 bytes", [this] { fw->descriptor_size = 39; }, false},
      {"a map filling the buffer exactly",
       [this] { fw->overreported_map_bytes = installed()->buffer_bytes - fw->memory_map().size() * 48; }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    TearDown();
    SetUp();
    u32 size_before = 0;
    fw->on_call("ExitBootServices", [&](unsigned n) {
      if (n != 1) return;
      size_before = block->efi_info.efi_memmap_size;
      fw->firmware_allocates_page();  // the key is stale: the exit is retried
      // This has to follow the page allocation: the cases compute their excess from
      // memory_map().size(), and two descriptors added afterwards would push the exact-fit case
      // past the buffer.
      c.misreport();
    });
    if (c.taken) {
      EXPECT_EQ(exit(), EFI_SUCCESS);
      EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
      EXPECT_EQ(block->efi_info.efi_memmap_size, installed()->buffer_bytes);
    } else {
      EXPECT_EQ(exit(), EFI_LOAD_ERROR);
      EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap"}));
      // A refused map leaves efi_info as the first fetch filled it, so size and stride still agree
      // with each other.
      EXPECT_EQ(block->efi_info.efi_memmap_size, size_before);
    }
    EXPECT_EQ(block->efi_info.efi_memdesc_size, 48u);
    EXPECT_EQ(live().size(), 1u) << "the installed map stays";
  }
}

// On 32-bit firmware the retry's map arrives whole too: GetMemoryMap writes
// only the low halves of the key and the stride, so whatever the record's
// high halves held must not reach ExitBootServices or efi_info.
class ExitBoot32 : public ThirtyTwoBit<ExitBoot> {};

TEST_F(ExitBoot32, TheRetrysMapArrivesWhole) {
  fw->on_call("ExitBootServices", [&](unsigned n) {
    if (n != 1) return;
    // The junk goes in after the first fetch and before the retry, so the checks below fail if the
    // retry keeps the old high halves: the stride, for one, would read 0xafafafaf00000030 and not
    // 48.
    installed()->map_key |= 0xafafafaf00000000;
    installed()->descriptor_size |= 0xafafafaf00000000;
    fw->firmware_allocates_page();
  });
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_EQ(fw->calls("ExitBootServices"), 2u);
  EXPECT_EQ(installed()->map_key, fw->map_key());
  EXPECT_EQ(installed()->descriptor_size, 48u);
  const efi_info &info = block->efi_info;
  EXPECT_EQ(info.efi_loader_signature, EFI32_LOADER_SIGNATURE);
  EXPECT_EQ((u64)info.efi_systab_hi << 32 | info.efi_systab, (u64)fw->handed_system_table());
  EXPECT_EQ(info.efi_memdesc_size, 48u);
  EXPECT_EQ(info.efi_memmap_size, installed()->map_bytes);
}

TEST_F(ExitBoot, OneRetryAtMostAndOnlyForAChangedMap) {
  // EFI_INVALID_PARAMETER is the answer to a stale key, so it earns one retry and is then
  // returned. EFI_DEVICE_ERROR is given just once: a wrongful second exit would succeed, and both
  // the status and the call count would show it.
  struct {
    efi_status answer;
    bool always;
    unsigned calls;
  } cases[] = {
      {EFI_INVALID_PARAMETER, true, 2},
      {EFI_DEVICE_ERROR, false, 1},
      {EFI_ACCESS_DENIED, true, 1},
  };
  for (const auto &c : cases) {
    // A new firmware means a new system table, so the stub's pointer has to be set again before
    // exit_boot runs.
    fw.emplace();
    stub_system_table = fw->system_table();
    if (c.always) fw->fail_always("ExitBootServices", c.answer);
    else fw->fail("ExitBootServices", 1, c.answer);
    EXPECT_EQ(exit(), c.answer);
    EXPECT_EQ(fw->calls("ExitBootServices"), c.calls);
    // The installed map stays: once the exit was tried nothing may be freed.
    EXPECT_EQ(live().size(), 1u);
  }
}

TEST_F(ExitBoot, LargeMapsGetRoomBeyondTheBlocksTable) {
  fragment(70);  // 140 more descriptors
  u32 first = 0;  // descriptors in the first map: the map as the extension is allocated
  // The first AllocatePool is for the map and the second for the extension, so the descriptor
  // count is taken at the moment the extension's size has been settled.
  fw->on_call("AllocatePool", [&](unsigned n) {
    if (n == 2) first = (u32)fw->memory_map().size();
  });
  ASSERT_EQ(exit(), EFI_SUCCESS);
  ASSERT_NE(extension, nullptr);
  // 16 bytes of setup_data header, then 20 bytes for each descriptor past 96. A first map of 150
  // descriptors would give 16 + 20 * 54 = 1096.
  EXPECT_EQ(extension_size, 16 + 20 * (first - 96));
  EXPECT_EQ(live().size(), 2u);

  ASSERT_EQ(efi_map_to_e820(block.get(), extension, extension_size), EFI_SUCCESS);
  // The block's own table is filled to its 128 entries before the rest goes to the extension,
  // which is then linked in through hdr.setup_data.
  EXPECT_EQ(block->e820_entries, 128u);
  auto *record = static_cast<setup_data *>(extension);
  EXPECT_EQ(block->hdr.setup_data, (u64)record);
  EXPECT_EQ(record->type, SETUP_TYPE_E820_EXTENSION);
  EXPECT_GT(record->len, 0u);
  EXPECT_EQ(record->len % 20, 0u);
}

// The table's 128 entries already leave room for 32 descriptors more than
// a first map of up to 96 holds; beyond that the extension takes the rest.
TEST_F(ExitBoot, AnExtensionOnlyBeyondNinetySixDescriptors) {
  struct {
    unsigned descriptors;
    u32 extension_size;  // 0: none
  } cases[] = {{96, 0}, {97, 16 + 20}, {100, 16 + 4 * 20}};
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    // raw_map sets the map's length directly, so the descriptor count is exact: 96 * 48 = 4608
    // bytes is the last size without an extension, and 48 more bytes bring one of 36.
    fw->raw_map = std::vector<u8>(c.descriptors * 48, 0);
    ASSERT_EQ(exit(), EFI_SUCCESS) << c.descriptors;
    EXPECT_EQ(extension_size, c.extension_size) << c.descriptors;
    EXPECT_EQ(extension != nullptr, c.extension_size != 0) << c.descriptors;
  }
}

TEST_F(ExitBoot, PciDmaIsShutOffBeforeTheFinalMap) {
  stub_disable_early_pci_dma = 1;
  auto &bridge = fw->add_pci_function(0, 0, 1, 0, 0x0604, 0x7);
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_EQ(bridge.config16(4), 0x3);
  const auto &log = fw->call_log();
  // Had the PCI handles never been looked up, find would return end() and the comparison would
  // fail too.
  EXPECT_LT(std::find(log.begin(), log.end(), "LocateHandleBuffer"),
            std::find(log.begin(), log.end(), "InstallConfigurationTable"));
}

class PciDma : public FirmwareTest {};

// The second argument is the bus. Functions on a bus other than 0 are disconnected, except the VGA
// controller (class 0x0300). Bridges (class 0x0604) lose bit 2 of the command register at offset
// 4, the bus master bit: 0x7 becomes 0x3 and 0x6 becomes 0x2. bridge2 meets both conditions and
// gets both treatments.
TEST_F(PciDma, BridgesStopMasteringAndDevicesBehindThemLoseTheirDrivers) {
  auto &nic0 = fw->add_pci_function(0, 0, 3, 0, 0x0200, 0x7);
  auto &nic1 = fw->add_pci_function(0, 1, 0, 0, 0x0200, 0x7);
  auto &vga1 = fw->add_pci_function(0, 1, 1, 0, 0x0300, 0x7);
  auto &bridge0 = fw->add_pci_function(0, 0, 1, 0, 0x0604, 0x7);
  auto &idle_bridge = fw->add_pci_function(0, 0, 2, 0, 0x0604, 0x3);
  auto &bridge2 = fw->add_pci_function(0, 2, 0, 0, 0x0604, 0x6);
  disable_pci_dma();
  EXPECT_EQ(fw->disconnected(), (std::vector<efi_handle>{nic1.handle, bridge2.handle}));
  EXPECT_EQ(bridge0.config16(4), 0x3);
  EXPECT_EQ(idle_bridge.config16(4), 0x3);
  EXPECT_EQ(bridge2.config16(4), 0x2);
  EXPECT_EQ(nic0.config16(4), 0x7);
  EXPECT_EQ(nic1.config16(4), 0x7);
  EXPECT_EQ(vga1.config16(4), 0x7);
  // Two writes for three bridges: idle_bridge already has the bit clear and is not written.
  EXPECT_EQ(fw->calls("PciIo.Pci.Write"), 2u);
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(live().empty());
}

TEST_F(PciDma, FailuresSkipOneFunctionAndGoOn) {
  auto &nic_a = fw->add_pci_function(0, 1, 0, 0, 0x0200, 0x7);
  auto &nic_b = fw->add_pci_function(0, 1, 1, 0, 0x0200, 0x7);
  auto &bridge_a = fw->add_pci_function(0, 0, 1, 0, 0x0604, 0x7);
  auto &bridge_b = fw->add_pci_function(0, 0, 2, 0, 0x0604, 0x7);
  // The failures land on the functions added first: nic_a cannot be located and keeps its driver,
  // bridge_a keeps its mastering bit, and their neighbours are still handled. The write failure is
  // the one that is reported.
  fw->fail("PciIo.GetLocation", 1, EFI_DEVICE_ERROR);
  fw->fail("PciIo.Pci.Write", 1, EFI_DEVICE_ERROR);
  disable_pci_dma();
  EXPECT_EQ(fw->disconnected(), (std::vector<efi_handle>{nic_b.handle}));
  EXPECT_EQ(bridge_a.config16(4), 0x7);
  EXPECT_EQ(bridge_b.config16(4), 0x3);
  EXPECT_EQ(nic_a.config16(4), 0x7);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace boot::test
