// The checks of the area the image works in: before entry64 writes to it
// (memory for the whole area, and nothing the kernel still needs where the
// image copies itself), and before the kernel is unpacked (nothing it still
// needs under the output). The command line and the setup_data records lie
// in fake physical memory at the addresses the cases name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "area_maps.h"
#include "block_cmdline.h"
#include "boot/globals.h"
#include "boot_globals.h"
#include "console_capture.h"
#include "decompressor/image_area.h"
#include "decompressor/image_head.h"
#include "fatal_stop.h"
#include "phys_arena.h"
#include "setup_data_list.h"

using namespace boot;

namespace {

// The area for the overlap cases: the copy is its last 2 MiB, the kernel
// its first 4 MiB.
constexpr u64 OUTPUT = 0x20000000, INIT_SIZE = 0x800000, IMAGE_EXTENT = 0x200000, KERNEL_SIZE = 0x400000;
constexpr u64 COPY = OUTPUT + INIT_SIZE - IMAGE_EXTENT;

struct ImageArea : ::testing::Test {
  test::phys_arena memory{0x1f000000, 0x2000000};
  boot_params block{};

  void SetUp() override {
    block = {};
    reset_processor_state();
    reset_paging_globals();
    serial_console_port = 0;
    console_screen = {};
    host_image_head = 0x1234000;
    host_image_end = host_image_head + IMAGE_EXTENT;
    block.hdr.init_size = INIT_SIZE;
    block.e820_entries = 1;
    block.e820_table[0] = {0x100000, 0xfff00000, E820_TYPE_RAM};
  }
  void TearDown() override { active_boot_params = nullptr; }

  void command_line(u64 at, const char *text) {
    std::strcpy(reinterpret_cast<char *>(at), text);
    test::set_cmdline_address(block, at);
  }
  // Links a record at `at` (in the arena) to the chain's end.
  void record(u64 at, u32 type, u32 len) {
    setup_data sd{0, type, len};
    std::memcpy(reinterpret_cast<void *>(at), &sd, sizeof sd);
    test::link_setup_data(&block, at);
  }
};

struct placed_record {
  u64 at;
  u32 len;
  u64 indirect_addr = 0, indirect_len = 0;  // an indirect record's data, when len is 24
};

struct overlap_case {
  const char *name;
  u64 initrd = 0, initrd_size = 0;
  u64 cmdline = 0;  // "quiet" there, or cmdline_length letters
  std::vector<placed_record> records;
  const char *copy_stop;    // before the copy; null: passes
  const char *output_stop;  // before unpacking at OUTPUT; null: passes
  size_t cmdline_length = 0;
  u64 block_at = 0;  // the block itself moved there, when not 0
};

const std::string COPY_RANGE = " lies where the boot image copies itself (0x20600000-0x207fffff)";
const std::string OUTPUT_RANGE = " lies where the kernel is unpacked (0x20000000-0x203fffff)";

TEST_F(ImageArea, WhatTheKernelStillNeedsStaysClearOfWhereTheImageWrites) {
  overlap_case cases[] = {
      {"nothing handed over", 0, 0, 0, {}, nullptr, nullptr},
      {"a RAM disk in the copy", 0x20700000, 0x1000, 0, {}, "Initial RAM disk at 0x20700000-0x20700fff", nullptr},
      {"a RAM disk across the area's end", 0x207ff000, 0x101000, 0, {}, "Initial RAM disk at 0x207ff000-0x208fffff",
       nullptr},
      {"a RAM disk from the area's end on", 0x20800000, 0x100000, 0, {}, nullptr, nullptr},
      {"a RAM disk ending where the copy begins", 0x20500000, 0x100000, 0, {}, nullptr, nullptr},
      {"a RAM disk in the area's last byte", 0x207fffff, 1, 0, {}, "Initial RAM disk at 0x207fffff-0x207fffff", nullptr},
      {"an empty RAM disk named in the copy", 0x20700000, 0, 0, {}, nullptr, nullptr},
      {"a RAM disk 4 GiB above the copy", 0x120700000, 0x1000, 0, {}, nullptr, nullptr},
      {"a RAM disk whose end wraps past the top", 0x20700000, 0xffffffffdf901000, 0, {},
       "Initial RAM disk at 0x20700000-0xfffffffffffffffe", nullptr},
      {"a RAM disk under the kernel's start", 0x1fff0000, 0x20000, 0, {}, nullptr,
       "Initial RAM disk at 0x1fff0000-0x2000ffff"},
      {"a RAM disk from the kernel's end on", 0x20400000, 0x100000, 0, {}, nullptr, nullptr},
      {"a RAM disk in the kernel's last byte", 0x203fffff, 1, 0, {}, nullptr, "Initial RAM disk at 0x203fffff-0x203fffff"},
      {"a command line at the copy's end", 0, 0, 0x207ffff0, {}, "Command line at 0x207ffff0-0x207ffff5", nullptr},
      {"a command line ending where the copy begins", 0, 0, 0x205ffffa, {}, nullptr, nullptr},
      {"a command line in the kernel", 0, 0, 0x20100000, {}, nullptr, "Command line at 0x20100000-0x20100005"},
      {"the longest line the kernel reads, its last byte the copy's first", 0, 0, COPY - 2047, {},
       "Command line at 0x205ff801-0x20600000", nullptr, 3000},
      {"a record in the copy", 0, 0, 0, {{0x20700000, 8}}, "setup_data record at 0x20700000-0x20700017", nullptr},
      {"a record whose data reach into the copy", 0, 0, 0, {{0x205ffff0, 0x20}},
       "setup_data record at 0x205ffff0-0x2060001f", nullptr},
      {"an indirect record's data in the copy", 0, 0, 0, {{0x1f800000, 24, 0x20780000, 0x1000}},
       "Indirect setup_data at 0x20780000-0x20780fff", nullptr},
      {"the chain's second record in the kernel", 0, 0, 0, {{0x1f800000, 8}, {0x20100000, 8}}, nullptr,
       "setup_data record at 0x20100000-0x20100017"},
      {"the block in the copy", 0, 0, 0, {}, "Boot parameter block at 0x20700000-0x20700fff", nullptr, 0, 0x20700000},
      {"the block in the kernel", 0, 0, 0, {}, nullptr, "Boot parameter block at 0x20100000-0x20100fff", 0, 0x20100000},
      {"the block just below the kernel", 0, 0, 0, {}, nullptr, nullptr, 0, OUTPUT - sizeof(boot_params)},
  };
  for (const auto &c : cases) {
    SetUp();
    block.hdr.ramdisk_image = static_cast<u32>(c.initrd);
    block.hdr.ramdisk_size = static_cast<u32>(c.initrd_size);
    block.ext_ramdisk_image = static_cast<u32>(c.initrd >> 32);
    block.ext_ramdisk_size = static_cast<u32>(c.initrd_size >> 32);
    if (c.cmdline) command_line(c.cmdline, c.cmdline_length ? std::string(c.cmdline_length, 'a').c_str() : "quiet");
    for (const auto &r : c.records) {
      record(r.at, r.indirect_len ? SETUP_INDIRECT : 0x1000, r.len);
      setup_indirect data{1, 0, r.indirect_len, r.indirect_addr};
      if (r.indirect_len) std::memcpy(reinterpret_cast<void *>(r.at + sizeof(setup_data)), &data, sizeof data);
    }
    boot_params *bp = &block;
    if (c.block_at) bp = static_cast<boot_params *>(std::memcpy(reinterpret_cast<void *>(c.block_at), &block, sizeof block));
    auto copy = test::fatal_stop_message([&] { image_area_check(bp, OUTPUT); });
    EXPECT_EQ(copy.value_or("passes"), c.copy_stop ? c.copy_stop + COPY_RANGE : "passes") << c.name;
    auto output = test::fatal_stop_message([&] { kernel_output_check(OUTPUT, KERNEL_SIZE); });
    EXPECT_EQ(output.value_or("passes"), c.output_stop ? c.output_stop + OUTPUT_RANGE : "passes") << c.name;
  }
}

constexpr u64 MAP_OUTPUT = 0x1000000, MAP_INIT_SIZE = 0x3aa1000;
const std::string NOT_ENOUGH = "Not enough memory: the boot image needs 0x3aa1000 bytes of usable RAM from 0x1000000";

// Entries that describe nothing near the area, to fill the table.
boot_e820_entry filler(unsigned i) { return {0x100000000 + i * 0x1000ull, 0x1000, E820_TYPE_RESERVED}; }

struct LoadersMap : ImageArea {
  void SetUp() override {
    ImageArea::SetUp();
    memory.reset();
    block.hdr.init_size = MAP_INIT_SIZE;
    block.e820_entries = 0;
  }
  void table(const std::vector<boot_e820_entry> &entries) {
    block.e820_entries = static_cast<u8>(entries.size());
    std::copy(entries.begin(), entries.end(), block.e820_table);
  }
  void table_filled(std::vector<boot_e820_entry> entries, unsigned count) {
    while (entries.size() < count) entries.push_back(filler(entries.size()));
    table(entries);
  }
  // An extension record declaring len bytes (all its entries when ~0u).
  void extension(const std::vector<boot_e820_entry> &entries, u32 len = ~0u, u32 type = SETUP_TYPE_E820_EXTENSION) {
    std::vector<u8> payload(entries.size() * sizeof(boot_e820_entry));
    if (!payload.empty()) std::memcpy(payload.data(), entries.data(), payload.size());
    test::append_setup_data(&block, memory, type, payload, len == ~0u ? static_cast<u32>(payload.size()) : len);
  }
  std::string check() {
    return test::fatal_stop_message([&] { image_area_check(&block, MAP_OUTPUT); }).value_or("passes");
  }
};

// Each map as the loader may hand it: in the table alone; first in a full
// table with no extension record (as the setup program leaves a BIOS's
// longer map), where a byte no entry describes is no reason to stop; in an
// extension record after a full table; its first entry in the table and the
// rest in an extension record.
TEST_F(LoadersMap, TheLoadersMapMustHoldTheArea) {
  for (const auto &c : test::area_map_cases(MAP_OUTPUT, MAP_OUTPUT + MAP_INIT_SIZE)) {
    auto expect = [&](bool usable, const char *how) {
      EXPECT_EQ(check(), usable ? "passes" : NOT_ENOUGH) << c.name << ", " << how;
    };
    SetUp();
    table(c.map);
    expect(c.usable, "in the table");
    SetUp();
    table_filled(c.map, E820_MAX_ENTRIES);
    expect(c.usable_if_cut, "first in a full table");
    SetUp();
    table_filled({}, E820_MAX_ENTRIES);
    extension(c.map);
    expect(c.usable, "in an extension after a full table");
    SetUp();
    table({c.map[0]});
    extension({c.map.begin() + 1, c.map.end()});
    expect(c.usable, "split between the table and an extension");
  }
}

// What the extension records hold: whole entries within each record's len,
// from records of their type only, up to the cap; a record, even one with
// no whole entry, says the table is continued and the map whole.
TEST_F(LoadersMap, ExtensionRecordsAddTheirWholeEntries) {
  const boot_e820_entry ram{0x100000, 0x40000000, E820_TYPE_RAM}, low{0x100000, 0x2000000, E820_TYPE_RAM},
      high{0x2100000, 0x40000000, E820_TYPE_RAM}, reserved{MAP_OUTPUT, MAP_INIT_SIZE, E820_TYPE_RESERVED};
  std::vector<boot_e820_entry> at_cap(E820_EXTENSION_MAX_ENTRIES);
  for (unsigned i = 0; i < at_cap.size(); i++) at_cap[i] = filler(E820_MAX_ENTRIES + i);
  std::vector<boot_e820_entry> past_cap = at_cap;
  past_cap.push_back(reserved);
  struct record {
    std::vector<boot_e820_entry> entries;
    u32 len = ~0u;
    u32 type = SETUP_TYPE_E820_EXTENSION;
  };
  struct {
    const char *name;
    unsigned table_entries;
    std::vector<record> records;
    bool passes;
  } cases[] = {
      {"the area's ram split over two records", E820_MAX_ENTRIES, {{{low}}, {{high}}}, true},
      {"the area's ram in a partial entry", E820_MAX_ENTRIES, {{{filler(200), ram}, 2 * 20 - 1}}, false},
      {"a record too short for an entry, after a short table", 3, {{{ram}, 19}}, false},
      {"a record too short for an entry, after a full table", E820_MAX_ENTRIES, {{{ram}, 19}}, false},
      {"a record too short for an entry, then one with it", E820_MAX_ENTRIES, {{{filler(300)}, 19}, {{ram}}}, true},
      {"a record of another type", 3, {{{ram}, ~0u, 0x1000}}, false},
      {"a record of another type, then one with it", 3, {{{filler(400)}, ~0u, 0x1000}, {{ram}}}, true},
      {"as many entries as the cap, none of them the area", 3, {{at_cap}}, false},
      {"past the cap, the area reserved: not read, and the map may be cut", 3, {{past_cap}}, true},
      {"past the cap over two records", 3, {{at_cap}, {{reserved}}}, true},
  };
  for (const auto &c : cases) {
    SetUp();
    table_filled({}, c.table_entries);
    for (const auto &r : c.records) extension(r.entries, r.len, r.type);
    EXPECT_EQ(check(), c.passes ? "passes" : NOT_ENOUGH) << c.name;
  }
}

TEST_F(ImageArea, WithoutAnE820MapNothingIsJudged) {
  block.e820_entries = 0;
  EXPECT_FALSE(test::fatal_stop_message([&] { image_area_check(&block, OUTPUT); }));
}

// The stop comes before the main routine has set up the console: it sets
// up the one the command line names itself, or the line would go nowhere.
TEST_F(ImageArea, TheStopSaysWhyOnTheSerialPortTheCommandLineNames) {
  command_line(0x1f800000, "earlyprintk=serial,ttyS0,115200");
  block.e820_table[0] = {0x100000, OUTPUT, E820_TYPE_RAM};
  EXPECT_TRUE(test::fatal_stop_message([&] { image_area_check(&block, OUTPUT); }));
  EXPECT_EQ(serial_console_port, 0x3f8u);
  std::string sent = test::console_capture::raw();
  EXPECT_NE(sent.find("Not enough memory: the boot image needs 0x800000 bytes of usable RAM from 0x20000000\r\n\r\n"
                      " -- System halted"),
            std::string::npos)
      << sent;
}

// A loader's stale bytes before the header would name a RAM disk of 4 GiB
// from 0, over the copy: the block is cleaned before it is read.
TEST_F(ImageArea, StaleBytesOfTheBlockNameNothing) {
  block.sentinel = 0xff;
  block.ext_ramdisk_size = 1;
  EXPECT_FALSE(test::fatal_stop_message([&] { image_area_check(&block, OUTPUT); }));
  EXPECT_EQ(block.ext_ramdisk_size, 0u);
}

}  // namespace
