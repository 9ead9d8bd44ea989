// A boot parameter block and firmware tables in fake physical memory, for the
// tests of the configuration-table walks and of the decompressor's lookups.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "boot/globals.h"
#include "console_capture.h"
#include "cpu/fake_processor.h"
#include "fatal_stop.h"
#include "lib/efi_tables.h"
#include "lib/phys.h"
#include "phys_arena.h"
#include "setup_data_list.h"

namespace boot::test {

// A boot parameter block, a command line and firmware tables in fake
// physical memory below 4 GiB (32-bit table pointers must reach them), and a
// stand-in for the first MiB.
class FirmwareTables : public ::testing::Test {
 protected:
  static constexpr u64 kArena = 0x30000000;

  void SetUp() override {
    host::reset_fake_processor();
    console.emplace();
    low_memory.assign(HOST_LOW_MEMORY_END, 0);
    host_low_memory = low_memory.data();
    bp = (boot_params *)mem.alloc(sizeof(boot_params), 4096);
    active_boot_params = bp;
    unaccepted_table_ptr = nullptr;
  }
  void TearDown() override {
    host_low_memory = nullptr;
    active_boot_params = nullptr;
    console.reset();
  }

  void cmdline(const std::string &line) {
    bp->hdr.cmd_line_ptr = (u32)mem.put(line.c_str(), line.size() + 1);
  }
  void put_low(u64 addr, const std::vector<u8> &bytes) { std::memcpy(&low_memory[addr], bytes.data(), bytes.size()); }
  u64 put(const std::vector<u8> &bytes) { return mem.put(bytes.data(), bytes.size()); }

  void efi_loader(u32 signature, u64 systab) {
    bp->efi_info.efi_loader_signature = signature;
    bp->efi_info.efi_systab = (u32)systab;
    bp->efi_info.efi_systab_hi = (u32)(systab >> 32);
  }
  // A configuration-table array of 24-byte (64-bit) or 20-byte entries.
  u64 config_tables(bool wide, const std::vector<std::pair<efi_guid, u64>> &entries) {
    std::vector<u8> bytes;
    for (const auto &[guid, addr] : entries) {
      bytes.insert(bytes.end(), guid.b, guid.b + 16);
      wide ? append<u64>(bytes, addr) : append<u32>(bytes, (u32)addr);
    }
    return bytes.empty() ? mem.alloc(16) : put(bytes);
  }
  // A system table of either word size pointing at an array of count entries.
  u64 system_table(bool wide, u64 array, u32 count) {
    u64 st = mem.alloc(0x78, 8);
    if (wide) {
      std::memcpy((void *)(st + 0x68), &count, 4);
      std::memcpy((void *)(st + 0x70), &array, 8);
    } else {
      u32 a = (u32)array;
      std::memcpy((void *)(st + 0x40), &count, 4);
      std::memcpy((void *)(st + 0x44), &a, 4);
    }
    return st;
  }
  // setup_data record appended to the block's list.
  u64 add_setup_data(u32 type, const std::vector<u8> &payload) {
    return append_setup_data(bp, mem, type, payload);
  }
  std::string fatal_of(void (*fn)()) { return fatal_stop_message(fn).value_or("<no fatal stop>"); }

  phys_arena mem{kArena, 0x200000};
  std::vector<u8> low_memory;
  boot_params *bp = nullptr;
  std::optional<console_capture> console;
};

}  // namespace boot::test
