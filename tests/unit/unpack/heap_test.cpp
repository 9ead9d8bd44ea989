// The bump heap: order, alignment, the bound, and reclaiming only when every
// block is released.
#include <gtest/gtest.h>

#include "decompressor/bump_heap.h"

using namespace boot;

namespace {

struct HeapTest : ::testing::Test {
  alignas(8) u8 area[256];
  void SetUp() override {
    bump_heap_start = (u64)area;
    bump_heap_end = (u64)area + sizeof area;
    bump_heap_next = 0;
    bump_heap_live = 0;
  }
};

TEST_F(HeapTest, HandsOutEightByteAlignedBlocksInOrder) {
  u8 *a = (u8 *)bump_heap_alloc(3);
  u8 *b = (u8 *)bump_heap_alloc(0);
  u8 *c = (u8 *)bump_heap_alloc(8);
  EXPECT_EQ(a, area);
  EXPECT_EQ(b, area + 8);  // a zero-sized block still counts and is aligned
  EXPECT_EQ(c, area + 8);
  EXPECT_EQ(bump_heap_live, 3u);
}

TEST_F(HeapTest, NegativeSizeIsRefusedWithoutCounting) {
  EXPECT_EQ(bump_heap_alloc(-1), nullptr);
  EXPECT_EQ(bump_heap_live, 0u);
}

TEST_F(HeapTest, BlockEndingAtTheHeapEndIsRefusedOneByteLessIsNot) {
  EXPECT_EQ(bump_heap_alloc(sizeof area), nullptr);
  bump_heap_next = 0;
  EXPECT_EQ(bump_heap_alloc(sizeof area - 1), area);
}

TEST_F(HeapTest, AfterAFailureEveryRequestFailsUntilTheHeapEmpties) {
  void *kept = bump_heap_alloc(16);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(bump_heap_alloc(1000), nullptr);
  EXPECT_EQ(bump_heap_alloc(8), nullptr);  // next already lies past the end
  bump_heap_release(kept);
  EXPECT_EQ(bump_heap_live, 0u);
  EXPECT_EQ(bump_heap_alloc(8), area);
}

TEST_F(HeapTest, MemoryComesBackOnlyWhenTheLastBlockIsReleased) {
  void *a = bump_heap_alloc(16);
  bump_heap_alloc(16);
  bump_heap_release(a);
  EXPECT_EQ(bump_heap_alloc(8), area + 32);  // one block still live
  bump_heap_release(nullptr);                // the pointer is not looked at
  bump_heap_release(nullptr);
  EXPECT_EQ(bump_heap_next, (u64)area);
}

TEST_F(HeapTest, NoBoundWhenTheEndIsZero) {
  bump_heap_end = 0;
  EXPECT_EQ(bump_heap_alloc(1 << 20), area);
}

}  // namespace
