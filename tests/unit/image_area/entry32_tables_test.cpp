// The 32-bit entry's 4 GiB map, built in the running image's pool, moves into
// the copy's pool once entry64 has checked the area: the same map, its tables
// pointing at each other in their new place, and CR3 on it. A loader's
// tables stay where they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "boot_globals.h"
#include "decompressor/entry32_tables.h"
#include "decompressor/image_head.h"

using namespace boot;

namespace {

struct Entry32Tables : ::testing::Test {
  u64 *running = nullptr, *copy = nullptr;

  void SetUp() override {
    reset_processor_state();
    running = static_cast<u64 *>(std::aligned_alloc(4096, ENTRY32_TABLES_SIZE));
    copy = static_cast<u64 *>(std::aligned_alloc(4096, ENTRY32_TABLES_SIZE));
    std::memset(copy, 0xcc, ENTRY32_TABLES_SIZE);
    host_pgtable_pool_area = reinterpret_cast<u64>(running);
  }
  void TearDown() override {
    std::free(running);
    std::free(copy);
  }
  static u64 at(const u64 *pool, unsigned page) { return reinterpret_cast<u64>(pool) + page * 0x1000ull; }

  // What entry32 builds: level 4 on page 0, level 3 on page 1, level 2 on
  // pages 2 to 5; the encryption bit in every entry's upper half.
  void build(u64 encryption_high) {
    std::memset(running, 0, ENTRY32_TABLES_SIZE);
    running[0] = at(running, 1) | 7 | encryption_high << 32;
    for (unsigned i = 0; i < 4; i++) running[512 + i] = at(running, 2 + i) | 7 | encryption_high << 32;
    for (unsigned i = 0; i < 2048; i++) running[1024 + i] = u64(i) << 21 | 0x183 | encryption_high << 32;
    host::fake().cr3 = at(running, 0);
  }
};

TEST_F(Entry32Tables, MoveIntoTheCopysPoolAndPointAtEachOtherThere) {
  for (u64 encryption_high : {0ull, 1ull << 15}) {
    build(encryption_high);
    entry32_tables_move(at(copy, 0));
    EXPECT_EQ(host::fake().cr3, at(copy, 0));
    EXPECT_EQ(copy[0], at(copy, 1) | 7 | encryption_high << 32);
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(copy[512 + i], at(copy, 2 + i) | 7 | encryption_high << 32) << i;
    EXPECT_EQ(std::memcmp(copy + 1024, running + 1024, 0x4000), 0);  // the 2 MiB pages themselves
    EXPECT_EQ(copy[1], 0u);
  }
}

TEST_F(Entry32Tables, ALoadersTablesStay) {
  build(0);
  u64 loader = at(copy, 0) | 0x18;
  host::fake().cr3 = loader;
  entry32_tables_move(at(copy, 0));
  EXPECT_EQ(host::fake().cr3, loader);
  EXPECT_EQ(copy[0], 0xccccccccccccccccull);
}

}  // namespace
