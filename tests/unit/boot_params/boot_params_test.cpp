// The boot-parameter block: which bytes cleaning keeps, and the helpers that
// read counts, addresses and setup_data records out of it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "decompressor/boot_params_clean.h"

namespace {

// The ranges that loaders and the kernel rely on surviving, in the order
// both copies in the image list them.
const std::pair<uint32_t, uint32_t> published_keep_ranges[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10}, {0x080, 0x10}, {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

// A table longer than the published list would make the loop read past that list, so the count is
// checked first and fatally. Order matters as well: a correct range in the wrong row fails.
TEST(boot_params_keep_table, lists_the_published_ranges_in_order) {
  ASSERT_EQ(boot::BOOT_PARAMS_KEEP_RANGES, std::size(published_keep_ranges));
  for (unsigned i = 0; i < boot::BOOT_PARAMS_KEEP_RANGES; i++) {
    EXPECT_EQ(boot::boot_params_keep_table[i].offset, published_keep_ranges[i].first) << "row " << i + 1;
    EXPECT_EQ(boot::boot_params_keep_table[i].length, published_keep_ranges[i].second) << "row " << i + 1;
  }
}

// A test that sets the sentinel and then compares with `original` takes the snapshot again,
// because SetUp's copy still holds the random sentinel.
class cleaning : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(102);
    // The fixed seed makes a failure repeatable. Setting the low bit matters because a byte that
    // began as zero would pass for cleared even if cleaning had missed it.
    for (auto &b : bytes(block)) b = static_cast<uint8_t>(rng() | 1);  // no zero byte anywhere
    for (auto &b : bytes(scratch)) b = 0x5a;  // a dirty scratch page must not leak in
    original = block;
  }
  static std::span<uint8_t> bytes(boot::boot_params &b) { return {reinterpret_cast<uint8_t *>(&b), sizeof b}; }
  static bool kept(size_t off) {
    // Ranges are half open: {0x040, 0x14} keeps 0x40 to 0x53, and 0x54 to 0x57 are cleared because
    // the next range starts at 0x58.
    for (auto [start, len] : published_keep_ranges)
      if (off >= start && off < start + len) return true;
    return false;
  }
  boot::boot_params block, scratch, original;
};

TEST_F(cleaning, a_clear_sentinel_leaves_the_block_alone) {
  block.sentinel = 0;
  original = block;
  boot::boot_params_clean(&block, &scratch);
  EXPECT_EQ(std::memcmp(&block, &original, sizeof block), 0);
}

TEST_F(cleaning, a_set_sentinel_clears_every_byte_outside_the_kept_ranges) {
  block.sentinel = 0xff;
  original = block;
  boot::boot_params_clean(&block, &scratch);
  auto got = bytes(block), was = bytes(original);
  for (size_t off = 0; off < sizeof block; off++)
    ASSERT_EQ(got[off], kept(off) ? was[off] : 0) << "offset 0x" << std::hex << off;
  // The loop already covers these bytes by offset; naming the fields also catches a struct member
  // that has moved out of its range. The sentinel lies outside the kept ranges, so cleaning zeroes
  // it too.
  EXPECT_EQ(block.sentinel, 0);
  EXPECT_EQ(block.acpi_rsdp_addr, 0u);
  EXPECT_EQ(block.ext_cmd_line_ptr, 0u);
  EXPECT_EQ(block.kbd_status, 0);
  EXPECT_EQ(std::memcmp(&block.hdr, &original.hdr, sizeof block.hdr), 0);
  EXPECT_EQ(std::memcmp(block.e820_table, original.e820_table, sizeof block.e820_table), 0);
  EXPECT_EQ(block.cc_blob_address, original.cc_blob_address);
}

TEST_F(cleaning, cleaning_twice_equals_cleaning_once) {
  block.sentinel = 1;
  boot::boot_params_clean(&block, &scratch);
  boot::boot_params once = block;
  // The first pass zeroed the sentinel, so the second must leave the block alone. A new fill
  // pattern would show up if scratch bytes were copied in anyway.
  for (auto &b : bytes(scratch)) b = 0xa5;
  boot::boot_params_clean(&block, &scratch);
  EXPECT_EQ(std::memcmp(&block, &once, sizeof block), 0);
}

TEST(boot_params_readers, cap_the_memory_map_at_the_table) {
  boot::boot_params block{};
  // These counts lie on both sides of the table's 128 entries, up to the largest a byte can hold:
  // 128 comes back unchanged, 129 and 255 both come back as 128.
  for (unsigned n : {0u, 1u, 128u, 129u, 200u, 255u}) {
    block.e820_entries = static_cast<uint8_t>(n);
    EXPECT_EQ(boot::e820_entry_count(&block), n < 128 ? n : 128u);
  }
}

TEST(boot_params_readers, join_the_split_ramdisk_words) {
  boot::boot_params block{};
  // The ext_ word is the upper half: (0x1 << 32) + 0x89abc000 gives 0x189abc000. Bit 31 of the low
  // word is set, so a sign extension while joining would spoil the result.
  block.hdr.ramdisk_image = 0x89abc000;
  block.ext_ramdisk_image = 0x1;
  block.hdr.ramdisk_size = 0x400000;
  block.ext_ramdisk_size = 0x2;
  EXPECT_EQ(boot::ramdisk_address(&block), 0x189abc000ull);
  EXPECT_EQ(boot::ramdisk_length(&block), 0x200400000ull);
}

TEST(setup_data_indirect, recognises_only_the_exact_indirect_type_with_room_for_its_block) {
  constexpr uint32_t whole = sizeof(boot::setup_indirect);
  struct {
    uint32_t type, inner, len;
    bool indirect;
  } cases[] = {
      {boot::SETUP_INDIRECT, boot::SETUP_TYPE_E820_EXTENSION, whole, true},
      {boot::SETUP_INDIRECT, boot::SETUP_TYPE_E820_EXTENSION, whole + 8, true},
      {boot::SETUP_INDIRECT | 1, boot::SETUP_TYPE_E820_EXTENSION, whole, false},
      {boot::SETUP_TYPE_EFI, 0, whole, false},
      {boot::SETUP_INDIRECT, boot::SETUP_INDIRECT, whole, false},  // an indirect record pointing at another is passed over
      // Too short for the block: the bytes after the record are not read as its rest.
      {boot::SETUP_INDIRECT, boot::SETUP_TYPE_E820_EXTENSION, whole - 1, false},
      {boot::SETUP_INDIRECT, boot::SETUP_TYPE_E820_EXTENSION, 0, false},
  };
  for (const auto &c : cases) {
    // The buffer has room for exactly one whole block, so the table's lengths are only claims:
    // whole - 1 must be refused even though the block's last byte is really there.
    alignas(8) uint8_t rec[sizeof(boot::setup_data) + sizeof(boot::setup_indirect)] = {};
    auto *sd = reinterpret_cast<boot::setup_data *>(rec);
    sd->type = c.type;
    sd->len = c.len;
    auto *ind = reinterpret_cast<boot::setup_indirect *>(sd->data);
    ind->type = c.inner;
    ind->len = 0x1000;
    ind->addr = 0x12345000;
    const boot::setup_indirect *got = boot::setup_data_indirect(sd);
    if (c.indirect) {
      ASSERT_EQ(got, ind);
      EXPECT_EQ(got->addr, 0x12345000u);
    } else {
      EXPECT_EQ(got, nullptr) << std::hex << c.type << " " << c.inner << " " << c.len;
    }
  }
}

}  // namespace
