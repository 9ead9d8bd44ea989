// unpack_kernel with real zstd frames and small fixture kernels: placement,
// the relocation lists and their bound, and every way it fails.
#include <cstring>

#include "case_name.h"
#include "unpack_fixture.h"

using namespace unpack_test;
using fixture::elf_description;
using fixture::segment;
using boot::test::case_name;

namespace {

// A kernel of two segments: 0x100 bytes at 16 MiB holding a 64-bit field
// (offset 0x10) and a 32-bit field (offset 0x20), and 0x40 bytes at
// 16 MiB + 0x2000.
std::vector<u8> two_segment_kernel(uint64_t align = 0x200000) {
  elf_description d;
  // 0x40 past the 16 MiB link address, which is why successful runs return 0x40.
  d.entry = 0x1000040;
  segment text;
  text.align = align;
  text.bytes.assign(0x100, 0x90);
  // Both fields point into the second segment: its start at 0x2000, and 8 bytes further as the low
  // half of 0xffffffff81002008.
  u64 field64 = 0xffffffff81002000ull;
  u32 field32 = 0x81002008;
  memcpy(&text.bytes[0x10], &field64, 8);
  memcpy(&text.bytes[0x20], &field32, 4);
  segment data;
  data.paddr = 0x1002000;
  data.bytes.assign(0x40, 0x5a);
  d.segments = {text, data};
  return fixture::build_elf(d);
}

struct Unpack : UnpackFixture {};

TEST_F(Unpack, PlacesSegmentsAndReturnsTheEntryOffset) {
  load(with_lists(two_segment_kernel(), {entry_at(0x10)}, {entry_at(0x20)}));
  // The default offset equals the link-time one, so this run places segments without moving any
  // field.
  EXPECT_EQ(unpack(), 0x40);
  EXPECT_EQ(at<u8>(0xff), 0x90);
  EXPECT_EQ(at<u8>(0x2000), 0x5a);
  EXPECT_EQ(at<u8>(0x203f), 0x5a);
  EXPECT_TRUE(reported.empty());
  // The heap was set up by the unpacker and left empty.
  EXPECT_EQ(boot::bump_heap_start, (u64)boot::boot_heap_area);
  EXPECT_EQ(boot::bump_heap_end, (u64)boot::boot_heap_area + boot::boot_heap_size);
  EXPECT_EQ(boot::bump_heap_live, 0u);
}

TEST_F(Unpack, LinkTimeVirtualOffsetTouchesNoEntry) {
  // With a zero delta the lists are not read: an entry far outside the
  // kernel does not stop anything.
  load(with_lists(two_segment_kernel(), {0x10}, {0x10}));
  EXPECT_EQ(unpack(0x1000000), 0x40);
  EXPECT_EQ(at<u64>(0x10), 0xffffffff81002000ull);
  EXPECT_EQ(at<u32>(0x20), 0x81002008u);
}

TEST_F(Unpack, MovesBothKindsOfFieldsByTheDelta) {
  load(with_lists(two_segment_kernel(), {entry_at(0x10)}, {entry_at(0x20)}));
  // The delta is 0x3000000 - 0x1000000 = 0x2000000, so 0x81002000 becomes 0x83002000 in the low
  // half.
  EXPECT_EQ(unpack(0x3000000), 0x40);
  EXPECT_EQ(at<u64>(0x10), 0xffffffff83002000ull);
  EXPECT_EQ(at<u32>(0x20), 0x83002008u);
}

TEST_F(Unpack, ThirtyTwoBitFieldsWrap) {
  elf_description d;
  segment s;
  s.bytes = bytes_of<u32>({0xfff00000, 0});
  d.segments = {s};
  load(with_lists(fixture::build_elf(d), {}, {entry_at(0)}));
  // 0xfff00000 + 0x200000 is 0x100100000, of which 32 bits keep 0x00100000.
  unpack(0x1000000 + 0x200000);
  EXPECT_EQ(at<u32>(0), 0x00100000u);
  EXPECT_EQ(at<u32>(4), 0u);  // nothing carries into the next bytes
}

TEST_F(Unpack, EntryWithTheTopBitAtTheVirtualBaseAddressesOutputZero) {
  elf_description d;
  segment s;
  s.bytes = bytes_of<u64>({0x1111, 0x2222});
  d.segments = {s};
  // Sign-extended, 0x81000000 is 0xffffffff81000000, the link base itself, so it names the field
  // at offset 0.
  load(with_lists(fixture::build_elf(d), {0x81000000}, {}));
  unpack(0x1200000);
  EXPECT_EQ(at<u64>(0), 0x1111u + 0x200000);
  EXPECT_EQ(at<u64>(8), 0x2222u);
}

// One relocation entry near the limit, placed in the 64-bit or the 32-bit list, with the stop it
// should cause.
struct BoundCase {
  const char *name;
  bool list64;
  u64 field;
  const char *fatal;  // "" when the entry is applied
};

class RelocationBound : public UnpackFixture, public ::testing::WithParamInterface<BoundCase> {};

// The limit is 0x1000 and is compared with the offset where the field starts, so 0x1000 itself is
// still applied and 0x1001 stops.
TEST_P(RelocationBound, StopsExactlyPastTheLimit) {
  const BoundCase &c = GetParam();
  elf_description d;
  segment s;
  s.bytes.assign(0x40, 0);
  d.segments = {s};
  std::vector<u32> entries = {entry_at(c.field)};
  load(with_lists(fixture::build_elf(d), c.list64 ? entries : std::vector<u32>{},
                  c.list64 ? std::vector<u32>{} : entries),
       0x1000);
  // The offset must differ from 0x1000000, since with a zero delta the lists would not be read and
  // no entry could stop.
  EXPECT_EQ(fatal_of(0x1200000), c.fatal);
  // The segment has only 0x40 bytes, so a field at 0x1000 lies in output that SetUp zeroed. After
  // relocation it holds the bare delta, 0x1200000 - 0x1000000 = 0x200000.
  if (!*c.fatal) {
    if (c.list64)
      EXPECT_EQ(at<u64>(c.field), 0x200000u);
    else
      EXPECT_EQ(at<u32>(c.field), 0x200000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelocationBound,
    ::testing::Values(BoundCase{"field32_at_limit", false, 0x1000, ""},
                      BoundCase{"field32_past_limit", false, 0x1001, "32-bit relocation outside of kernel!\n"},
                      BoundCase{"field64_at_limit", true, 0x1000, ""},
                      BoundCase{"field64_past_limit", true, 0x1001, "64-bit relocation outside of kernel!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Unpack, EntryWithoutTheTopBitLiesOutsideTheKernel) {
  elf_description d;
  segment s;
  s.bytes.assign(0x40, 0);
  d.segments = {s};
  // Less the link base 0xffffffff81000000, the address 0x10 wraps around to 0x7f000010, far beyond
  // the limit of 0x1000.
  load(with_lists(fixture::build_elf(d), {}, {0x00000010}), 0x1000);
  EXPECT_EQ(fatal_of(0x1200000), "32-bit relocation outside of kernel!\n");
}

// A single segment's type and alignment, and whether they stop the unpacker.
struct AlignCase {
  const char *name;
  uint32_t type;
  uint64_t align;
  bool stops;
};

class SegmentAlignment : public UnpackFixture, public ::testing::WithParamInterface<AlignCase> {};

// The remainder by 2 MiB decides: 0x300000 leaves 0x100000 and stops, while 0 and 0x400000 leave
// nothing and pass. A note segment may have a smaller alignment because it is not loaded.
TEST_P(SegmentAlignment, OnlyLoadableSegmentsMustBeTwoMegabyteMultiples) {
  elf_description d;
  segment s;
  s.type = GetParam().type;
  s.align = GetParam().align;
  s.bytes.assign(0x20, 0x11);
  d.segments = {s};
  load(with_lists(fixture::build_elf(d), {}, {}));
  // fatal_of gives an empty string when nothing stopped, so passing cases are compared with "".
  EXPECT_EQ(fatal_of(0x1000000), GetParam().stops ? "Alignment of LOAD segment isn't multiple of 2MB" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentAlignment,
                         ::testing::Values(AlignCase{"load_without_an_alignment", PT_LOAD, 0, false},
                                           AlignCase{"load_at_2_MiB", PT_LOAD, 0x200000, false},
                                           AlignCase{"load_at_4_MiB", PT_LOAD, 0x400000, false},
                                           AlignCase{"load_at_4_KiB_stops", PT_LOAD, 0x1000, true},
                                           AlignCase{"load_at_3_MiB_stops", PT_LOAD, 0x300000, true},
                                           AlignCase{"note_at_4_KiB", PT_NOTE, 0x1000, false}),
                         case_name<AlignCase>);

TEST_F(Unpack, SegmentsThatOverwriteTheHeadersStillUnpack) {
  // The first segment lands on output + 0, over the ELF header and the
  // program headers, before the second one is read from them.
  elf_description d;
  d.entry = 0x1000008;
  segment first, second;
  // Its 0x300 bytes cover the 64-byte ELF header and more, so what is needed for the later steps
  // must be taken from the headers before this copy.
  first.bytes.assign(0x300, 0xee);
  first.offset = 0x200;
  second.paddr = 0x1004000;
  second.bytes.assign(0x80, 0x77);
  second.offset = 0x600;
  d.segments = {first, second};
  load(with_lists(fixture::build_elf(d), {}, {}));
  // The entry offset, 0x1000008 - 0x1000000, still comes out right after the header has been
  // overwritten.
  EXPECT_EQ(unpack(), 8);
  EXPECT_EQ(at<u8>(0), 0xee);
  EXPECT_EQ(at<u8>(0x2ff), 0xee);
  EXPECT_EQ(at<u8>(0x4000), 0x77);
  EXPECT_EQ(at<u8>(0x407f), 0x77);
}

TEST_F(Unpack, DataThatIsNotElfStops) {
  // The bytes compress into a valid frame, so decompression succeeds and the stop comes from the
  // missing ELF magic.
  std::vector<u8> file(0x200, 0x42);
  load(with_lists(file, {}, {}));
  EXPECT_EQ(fatal_of(0x1000000), "Kernel is not a valid ELF file");
}

TEST_F(Unpack, ProgramHeadersTooLargeForTheHeapStop) {
  elf_description d;
  segment s;
  s.bytes.assign(0x10, 0);
  d.segments = {s};
  // At 56 bytes for each program header, 0xffff of them ask for 3669960 bytes, about 3.5 MiB.
  d.phnum_override = 0xffff;
  load(with_lists(fixture::build_elf(d), {}, {}));
  EXPECT_EQ(fatal_of(0x1000000), "Failed to allocate space for phdrs");
}

// A way to damage a loaded payload or its recorded sizes, and the one message it should lead to.
struct FrameCase {
  const char *name;
  // A plain function pointer, so the lambdas cannot capture; they reach the payload through the
  // fixture argument and the rest through globals.
  void (*spoil)(UnpackFixture &);
  const char *message;
};

class BrokenFrame : public UnpackFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BrokenFrame, IsReportedThroughTheCallbackAndReturnsMinusOne) {
  load(with_lists(two_segment_kernel(), {entry_at(0x10)}, {entry_at(0x20)}));
  // One block is already live when the unpacker starts.
  boot::bump_heap_start = (u64)boot::boot_heap_area;
  // The heap is set up here, ahead of the unpacker, which must keep it: the workspace case
  // shortens its end and would otherwise have no effect.
  boot::bump_heap_end = boot::bump_heap_start + boot::boot_heap_size;
  boot::bump_heap_next = 0;
  boot::bump_heap_live = 0;
  ASSERT_NE(boot::bump_heap_alloc(16), nullptr);
  // Comes after load() and the heap setup, which would overwrite the damage. The checksum case
  // flips a bit five bytes from the end, in the last byte before the four-byte size.
  GetParam().spoil(*this);
  EXPECT_EQ(unpack(0x3000000), -1);
  // Comparing the whole list also checks that one failure is reported just once.
  EXPECT_EQ(reported, std::vector<std::string>{GetParam().message});
  EXPECT_EQ(boot::bump_heap_live, 1u);  // as it was found
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFrame,
    ::testing::Values(
        FrameCase{"wrong_magic", [](UnpackFixture &f) { f.payload[0] ^= 0xff; },
                  "Input is not in the ZSTD format (wrong magic bytes)"},
        FrameCase{"checksum_mismatch",
                  [](UnpackFixture &f) { f.payload[f.payload.size() - 5] ^= 0x01; },
                  "ZSTD-compressed data is corrupt"},
        FrameCase{"capacity_too_small",
                  [](UnpackFixture &) { boot::payload_decompressed_size -= 16; },
                  "ZSTD-compressed data is corrupt"},
        FrameCase{"frame_shorter_than_the_recorded_size",
                  [](UnpackFixture &) { boot::payload_decompressed_size += 16; },
                  "ZSTD-compressed data is corrupt"},
        FrameCase{"truncated_frame", [](UnpackFixture &) { boot::payload_compressed_size = 12; },
                  "ZSTD-compressed data is probably corrupt"},
        FrameCase{"workspace_does_not_fit",
                  [](UnpackFixture &) { boot::bump_heap_end = boot::bump_heap_start + 0x10000; },
                  "Out of memory while allocating zstd_dctx"}),
    [](const auto &info) { return std::string(info.param.name); });

// Success must release what the unpacker allocated and nothing more, leaving the caller's block
// counted.
TEST_F(Unpack, LiveCountIsRestoredAfterSuccess) {
  load(with_lists(two_segment_kernel(), {entry_at(0x10)}, {}));
  boot::bump_heap_start = (u64)boot::boot_heap_area;
  boot::bump_heap_end = boot::bump_heap_start + boot::boot_heap_size;
  void *held = boot::bump_heap_alloc(64);
  EXPECT_EQ(unpack(0x3000000), 0x40);
  EXPECT_EQ(boot::bump_heap_live, 1u);
  // This is the last live block, so releasing it takes the heap back to its start; a block leaked
  // by the unpacker would prevent that.
  boot::bump_heap_release(held);
  EXPECT_EQ(boot::bump_heap_next, boot::bump_heap_start);
}

// A decoder error code and the text it is reported with; several codes share one text.
struct ErrorCase {
  const char *name;  // the decoder's name for the code
  u64 code;
  const char *message;
};

class ZstdErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ZstdErrors, EachCodeHasItsMessage) {
  // These tests do not use UnpackFixture, whose SetUp would have emptied the list.
  reported.clear();
  // The decoder returns an error as the negated code in an unsigned value: code 10 arrives as
  // 0xfffffffffffffff6.
  EXPECT_EQ(boot::report_zstd_error(0 - GetParam().code, record), -1);
  EXPECT_EQ(reported, std::vector<std::string>{GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(Cases, ZstdErrors,
                         ::testing::Values(
                             ErrorCase{"prefix_unknown", 10, "Input is not in the ZSTD format (wrong magic bytes)"},
                             ErrorCase{"memory_allocation", 64, "ZSTD decompressor ran out of memory"},
                             ErrorCase{"corruption_detected", 20, "ZSTD-compressed data is corrupt"},
                             ErrorCase{"checksum_wrong", 22, "ZSTD-compressed data is corrupt"},
                             ErrorCase{"dstSize_tooSmall", 70, "ZSTD-compressed data is corrupt"},
                             ErrorCase{"GENERIC", 1, "ZSTD-compressed data is probably corrupt"},
                             ErrorCase{"srcSize_wrong", 72, "ZSTD-compressed data is probably corrupt"},
                             ErrorCase{"the_largest_code", 119, "ZSTD-compressed data is probably corrupt"}),
                         case_name<ErrorCase>);

TEST(ZstdResults, SizesAreNoErrors) {
  reported.clear();
  // The last value is 2^64 - 120, one below the lowest error value, which belongs to code 119. It
  // must therefore count as a size, however large.
  for (u64 result : {u64{0}, u64{0x39a1afc}, ~u64{0} - 119})
    EXPECT_EQ(boot::report_zstd_error(result, record), 0) << result;
  EXPECT_TRUE(reported.empty());
}

}  // namespace
