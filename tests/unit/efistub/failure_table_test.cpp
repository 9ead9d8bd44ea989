// Every boot-service call of the stub's foundations, failed once: what the
// routine answers, what it prints, and what it leaves allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "efistub/exit_boot.h"
#include "efistub/load_options.h"
#include "efistub/memory_map.h"
#include "efistub/message.h"
#include "efistub/stub_options.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// A table-driven check of how the stub's routines behave when the firmware refuses a call. A fault
// names a service, which of its calls fails, counted from 1, and the status it gives; a row ties
// one or more faults to the expected status, console text and number of live allocations.
// FailureTable::run plays each row on a new fake firmware, so faults and allocations do not leak
// from one row into the next. Each test supplies a small adapter that turns the routine under test
// into a function returning efi_status.
struct fault {
  const char *service;
  unsigned nth;
  efi_status status;
};

// Several faults in one row reach steps that exist just because an earlier call failed, such as
// the second exit attempt. The list must not be empty, since run builds its label from the first
// fault.
struct row {
  const char *routine;
  std::vector<fault> faults;
  efi_status result;
  std::string console;
  size_t live;  // allocations the routine leaves
};

class FailureTable : public FirmwareTest {
 protected:
  using routine = std::function<efi_status(host::fake_firmware &)>;

  void run(const routine &call, const std::vector<row> &rows, const std::function<void()> &setup = {}) {
    for (const row &r : rows) {
      reset_stub_globals();
      fw.emplace();
      // The pointer has to follow the new firmware, and both must be in place before setup, which
      // may add devices or memory ranges to it.
      stub_system_table = fw->system_table();
      if (setup) setup();
      for (const fault &f : r.faults) fw->fail(f.service, f.nth, f.status);
      std::string what = std::string(r.routine) + ": " + r.faults[0].service + " #" + std::to_string(r.faults[0].nth);
      EXPECT_EQ(call(*fw), r.result) << what;
      EXPECT_EQ(console(), r.console) << what;
      EXPECT_EQ(live().size(), r.live) << what;
      // A row whose fault is never reached could pass without testing anything. Asking for at
      // least nth calls of the service catches that, for example when a routine stops making its
      // fourth GetMemoryMap call.
      for (const fault &f : r.faults) EXPECT_GE(fw->calls(f.service), f.nth) << what << " (fault not reached)";
      EXPECT_EQ(fw->problems(), std::vector<std::string>{}) << what;
    }
  }
};

constexpr efi_status E = EFI_DEVICE_ERROR;
constexpr efi_status OOR = EFI_OUT_OF_RESOURCES;

TEST_F(FailureTable, FetchMemoryMap) {
  auto installed = [](host::fake_firmware &f) {
    memmap_record *map = nullptr;
    efi_status s = fetch_memory_map(&map, true);
    // EFI_ABORTED is not expected by any row, so a fetch that reports success without having
    // installed its map shows up as a wrong status.
    if (!efi_error(s) && f.config_table(boot_memory_map_table_guid) != map) return EFI_ABORTED;
    return s;
  };
  // The first GetMemoryMap asks for the size, and an unexpected answer there becomes
  // EFI_LOAD_ERROR; an error from the second, which fills the buffer, is passed on as it is. That
  // second call comes after the table is installed, and the buffer must be released even then.
  run(installed, {
                     {"fetch", {{"GetMemoryMap", 1, E}}, EFI_LOAD_ERROR, "", 0},
                     {"fetch", {{"AllocatePool", 1, OOR}}, OOR, "", 0},
                     {"fetch", {{"InstallConfigurationTable", 1, OOR}}, OOR, "", 0},
                     {"fetch", {{"GetMemoryMap", 2, E}}, E, "", 0},
                 });
}

TEST_F(FailureTable, PageAllocation) {
  run([](host::fake_firmware &) {
        u64 at = 0;
        return alloc_pages_below(0x3000, &at, ~0ull);
      },
      {{"alloc_pages_below", {{"AllocatePages", 1, OOR}}, OOR, "", 0}});
  // The status returned is that of the allocation, so the refused release is visible in the live
  // count alone.
  run([](host::fake_firmware &) {
        u64 at = 0;
        efi_status s = alloc_pages_below(0x3000, &at, ~0ull);
        free_pages_range(0x3000, at);
        return s;
      },
      // A release the firmware refuses leaves the pages where they were.
      {{"free_pages_range", {{"FreePages", 1, E}}, EFI_SUCCESS, "", 1}});
}

TEST_F(FailureTable, RandomPlacement) {
  auto place = [](host::fake_firmware &) {
    u64 at = 0;
    return random_alloc_pages(0x3a00000, 0x200000, &at, 0x12345678, EfiLoaderCode, 0x1000000, ~0ull);
  };
  // The map copy is released on the failing paths as well as on success. When its FreePool is
  // refused the placement still succeeds, leaving two allocations: the pages and the copy.
  run(place, {
                 {"random_alloc_pages", {{"GetMemoryMap", 1, E}}, EFI_LOAD_ERROR, "", 0},
                 {"random_alloc_pages", {{"AllocatePool", 1, OOR}}, OOR, "", 0},
                 {"random_alloc_pages", {{"GetMemoryMap", 2, E}}, E, "", 0},
                 {"random_alloc_pages", {{"AllocatePages", 1, EFI_NOT_FOUND}}, EFI_NOT_FOUND, "", 0},
                 {"random_alloc_pages", {{"FreePool", 1, E}}, EFI_SUCCESS, "", 2},  // the map copy stays
             });
}

TEST_F(FailureTable, CommandLineAndOptions) {
  run(
      [](host::fake_firmware &f) {
        // The routine answers with an address, and 0 stands for failure; the adapter turns that
        // into a status the table can compare.
        u64 line = load_options_to_cmdline(f.loaded_image());
        return line ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      },
      {{"load_options_to_cmdline", {{"AllocatePool", 1, OOR}}, OOR, "", 0}},
      [&] { fw->set_load_options(u"quiet"); });
  // The parser works on an allocated copy of the line. Failing to release it does not spoil the
  // result: the status stays EFI_SUCCESS and one allocation remains.
  run([](host::fake_firmware &) { return parse_stub_options("quiet nokaslr"); },
      {
          {"parse_stub_options", {{"AllocatePool", 1, OOR}}, OOR, "", 0},
          {"parse_stub_options", {{"FreePool", 1, E}}, EFI_SUCCESS, "", 1},
      });
  run(
      [](host::fake_firmware &) {
        // The text is expected once and in full although OutputString reported an error. The level
        // prefix is not printed, and "\n" goes out as "\r\n".
        stub_message(STUB_LEVEL_ERROR "ERROR: unheard\n");
        return EFI_SUCCESS;
      },
      {{"stub_message", {{"OutputString", 1, E}}, EFI_SUCCESS, "ERROR: unheard\r\n", 0}});
}

TEST_F(FailureTable, PciDma) {
  // One function on bus 1, to be disconnected, and one bridge on bus 0 with mastering on, so both
  // halves of disable_pci_dma have work to do.
  auto pci = [&] {
    fw->add_pci_function(0, 1, 0, 0, 0x0200, 0x7);
    fw->add_pci_function(0, 0, 1, 0, 0x0604, 0x7);
  };
  auto disable = [](host::fake_firmware &) {
    disable_pci_dma();
    return EFI_SUCCESS;
  };
  const std::string write_failed = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
  // The routine returns nothing, so the status column is fixed and the console and live columns
  // carry the test. With two functions, HandleProtocol #4 lies beyond one opening per handle, so
  // it fails a later step than #1 does. Just the failed lookup and the failed write are printed; a
  // refused FreePool leaves the handle buffer behind.
  run(disable,
      {
          {"disable_pci_dma", {{"LocateHandleBuffer", 1, E}}, EFI_SUCCESS,
           "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n", 0},
          {"disable_pci_dma", {{"HandleProtocol", 1, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"PciIo.GetLocation", 1, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"PciIo.Pci.Read", 1, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"DisconnectController", 1, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"HandleProtocol", 4, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"PciIo.Pci.Read", 5, E}}, EFI_SUCCESS, "", 0},
          {"disable_pci_dma", {{"PciIo.Pci.Write", 1, E}}, EFI_SUCCESS, write_failed, 0},
          {"disable_pci_dma", {{"FreePool", 1, E}}, EFI_SUCCESS, "", 1},
      },
      pci);
}

// exit_boot on a map of more than 96 descriptors, so the extension buffer
// is made. Before the first ExitBootServices every failure releases what
// exit_boot took; from then on the firmware may no longer be asked to.
TEST_F(FailureTable, ExitBoot) {
  auto block = std::make_unique<boot_params>();
  auto leave = [&](host::fake_firmware &f) {
    // The block is shared by the rows, so it is cleared before each run to drop what the previous
    // one wrote.
    std::memset(block.get(), 0, sizeof *block);
    void *extension = nullptr;
    u32 size = 0;
    return exit_boot(f.image_handle(), block.get(), &extension, &size);
  };
  auto large_map = [&] {
    // Sixty pages at two descriptors each add 120, enough to pass 96 whatever else the map holds.
    for (unsigned i = 0; i < 60; i++) fw->set_memory(EfiReservedMemoryType, 0x20000000 + i * 0x2000, 0x1000);
  };
  constexpr efi_status IP = EFI_INVALID_PARAMETER;
  // AllocatePool #1 is the first map, #2 the extension and #3 the final map. GetMemoryMap #1 and
  // #2 belong to the first map, #3 and #4 to the final one, and #5 to the retry. The two
  // allocations left once an exit was tried are the extension and the final map. A refused
  // FreePool adds the first map, which makes three.
  run(leave,
      {
          {"exit_boot", {{"GetMemoryMap", 1, E}}, EFI_LOAD_ERROR, "", 0},
          {"exit_boot", {{"AllocatePool", 1, OOR}}, OOR, "", 0},
          {"exit_boot", {{"GetMemoryMap", 2, E}}, E, "", 0},
          {"exit_boot", {{"AllocatePool", 2, OOR}}, OOR, "", 0},
          {"exit_boot", {{"FreePool", 1, E}}, EFI_SUCCESS, "", 3},  // the first map stays
          {"exit_boot", {{"GetMemoryMap", 3, E}}, EFI_LOAD_ERROR, "", 0},
          {"exit_boot", {{"AllocatePool", 3, OOR}}, OOR, "", 0},
          {"exit_boot", {{"InstallConfigurationTable", 1, OOR}}, OOR, "", 0},
          {"exit_boot", {{"GetMemoryMap", 4, E}}, E, "", 0},
          {"exit_boot", {{"ExitBootServices", 1, E}}, E, "", 2},
          {"exit_boot", {{"ExitBootServices", 1, IP}, {"GetMemoryMap", 5, E}}, E, "", 2},
          {"exit_boot", {{"ExitBootServices", 1, IP}, {"ExitBootServices", 2, IP}}, IP, "", 2},
          {"exit_boot", {{"ExitBootServices", 1, IP}, {"ExitBootServices", 2, E}}, E, "", 2},
      },
      large_map);
}

}  // namespace
}  // namespace boot::test
