/*
 * Gives the KASLR tests a fake machine: a boot block, a command line, memory maps and random
 * draws, all reset before each test. Setters write into the block in the layout a boot loader
 * would leave, and run() passes it to choose_load_addresses and collects the outcome. The chooser
 * works on globals, so SetUp points them at this fixture's block and heap, and TearDown detaches
 * the hook and the block again.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "block_cmdline.h"
#include "acpi_builder.h"
#include "boot/globals.h"
#include "console_capture.h"
#include "cpu/fake_processor.h"
#include "decompressor/bump_heap.h"
#include "decompressor/kaslr.h"
#include "phys_arena.h"
#include "setup_data_list.h"

namespace boot::test {

constexpr u64 M = 1ull << 20;
constexpr u64 G = 1ull << 30;
// 58 MiB, or 29 steps of 2 MiB. Slot counts in the tests depend on it, so changing it changes
// their expected addresses.
constexpr u64 kKernel = 0x3a00000;  // the kernel buffer's size
constexpr u64 kOutput = 0x1000000;  // where the entry code put it
constexpr u64 kInitSize = 0x4000000;
constexpr u64 kInputOffset = 0x3000000;  // the compressed kernel, at the end of the buffer

// Compared exactly, including which messages end in a newline.
const std::string kInvalid = "Invalid physical address chosen!\n";
const std::string kNoRegion = "Physical KASLR disabled: no suitable memory region!";
const std::string kNoKaslr = "KASLR disabled: 'nokaslr' on cmdline.";
const std::string kRepeated1G = "Repeatedly set hugeTLB page size of 1G!\n";

// Convenient test input, not the layout in memory: efi_map() places each field and turns bytes
// into pages.
struct efi_desc {
  u32 type;
  u64 start;
  u64 bytes;
  u64 attribute;
};
constexpr u64 EFI_MORE_RELIABLE = 1ull << 16;
constexpr u64 EFI_SP = 1ull << 18;

struct placement {
  u64 phys, virt;
  bool kaslr_flag;
  std::string printed;
};

// The block, command line and EFI map live high (above the 4-level ceiling,
// out of the way of the memory maps the tests describe); setup_data records
// live low, where a test's memory map can cover them.
class Kaslr : public ::testing::Test {
 protected:
  static constexpr u64 kHigh = 0x600000000000;
  static constexpr u64 kLow = 0x30000000;

  // Can be called again within a test for a clean start; each call takes another block from the
  // high arena.
  void SetUp() override {
    host::reset_fake_processor();
    console.emplace();
    kaslr = {};
    immovable_count = 0;
    five_level_paging = 0;
    bump_heap_start = (u64)boot_heap_area;
    bump_heap_end = bump_heap_start + boot_heap_size;
    bump_heap_next = 0;
    bump_heap_live = 0;
    bp = (boot_params *)high.alloc(sizeof(boot_params), 4096);
    bp->hdr.init_size = kInitSize;
    active_boot_params = bp;
    // Any purpose other than "Physical" gets virt_r.
    kaslr_entropy_hook = [](const char *purpose) { return std::string(purpose) == "Physical" ? phys_r : virt_r; };
    phys_r = virt_r = 0;
  }
  void TearDown() override {
    kaslr_entropy_hook = nullptr;
    active_boot_params = nullptr;
    console.reset();
  }

  void cmdline(const std::string &line) {
    set_cmdline_address(*bp, high.put(line.c_str(), line.size() + 1));
  }
  // The count is stored in one byte, and entries beyond the table's capacity are not copied.
  void e820(const std::vector<boot_e820_entry> &entries) {
    bp->e820_entries = (u8)entries.size();
    for (size_t i = 0; i < entries.size() && i < E820_MAX_ENTRIES; i++) bp->e820_table[i] = entries[i];
  }
  void efi_map(u32 signature, u32 desc_size, const std::vector<efi_desc> &descs) {
    std::vector<u8> bytes(descs.size() * desc_size, 0);
    for (size_t i = 0; i < descs.size(); i++) {
      u8 *d = &bytes[i * desc_size];
      u64 pages = descs[i].bytes / 4096;
      // The last field written ends at byte 40, so smaller descriptors stay zero rather than spill
      // into their neighbours.
      if (desc_size >= 40) {
        std::memcpy(d, &descs[i].type, 4);
        std::memcpy(d + 8, &descs[i].start, 8);
        std::memcpy(d + 24, &pages, 8);
        std::memcpy(d + 32, &descs[i].attribute, 8);
      }
    }
    u64 map = bytes.empty() ? high.alloc(64) : high.put(bytes.data(), bytes.size());
    auto &efi = bp->efi_info;
    efi.efi_loader_signature = signature;
    efi.efi_memdesc_size = desc_size;
    efi.efi_memmap = (u32)map;
    efi.efi_memmap_hi = (u32)(map >> 32);
    efi.efi_memmap_size = (u32)bytes.size();
  }
  // Each value is split in two: 0x104000000 becomes 0x04000000 in the header and 1 in the
  // extension field.
  void initrd(u64 start, u64 size) {
    bp->hdr.ramdisk_image = (u32)start;
    bp->ext_ramdisk_image = (u32)(start >> 32);
    bp->hdr.ramdisk_size = (u32)size;
    bp->ext_ramdisk_size = (u32)(size >> 32);
  }
  // A record appended to the block's setup_data list, in low memory.
  u64 setup_record(u32 type, const std::vector<u8> &payload) {
    return append_setup_data(bp, low, type, payload);
  }
  // Builds a 24-byte block in the order type, zero, length, address; note that the length comes
  // before the address.
  u64 indirect_record(u32 inner_type, u64 addr, u64 len) {
    std::vector<u8> p;
    append<u32>(p, inner_type);
    append<u32>(p, 0);
    append<u64>(p, len);
    append<u64>(p, addr);
    return setup_record(SETUP_INDIRECT, p);
  }
  void srat(const std::vector<srat_memory> &ranges) { bp->acpi_rsdp_addr = install_srat(high, make_srat(ranges)); }

  // Both addresses start at their defaults and are updated in place, so an unchanged value means
  // nothing was chosen. The state in kaslr is not cleared here; a second run in one test must
  // reset it first.
  placement run(u64 output = kOutput) {
    u64 out = output, virt = KASLR_VIRTUAL_START;
    choose_load_addresses(output + kInputOffset, 0, &out, kKernel, &virt);
    return {out, virt, (bp->hdr.loadflags & KASLR_FLAG) != 0, console->text()};
  }

  // Static so that the hook's captureless lambda can read them. They outlive each test object,
  // which is why SetUp zeroes them.
  static inline u64 phys_r, virt_r;
  phys_arena high{kHigh, 0x400000};
  phys_arena low{kLow, 0x100000};
  boot_params *bp = nullptr;
  std::optional<console_capture> console;
};

}  // namespace boot::test
