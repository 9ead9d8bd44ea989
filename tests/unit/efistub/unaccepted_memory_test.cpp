// The unaccepted-memory table: its bitmap routines, its construction from
// the first memory map, the recording of the final map's unaccepted ranges
// and the acceptance of a range on request. Acceptance is observed at the
// simulated TDX module, where every accepted page arrives.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "boot/globals.h"
#include "cc/tdx_module.h"
#include "ccguest/accept_memory.h"
#include "efistub/exit_boot.h"
#include "efistub/unaccepted_memory.h"
#include "case_name.h"
#include "fatal_stop.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

namespace cc = host::cc;
using range = std::pair<u64, u64>;
using ranges = std::vector<range>;

constexpr u64 K4 = 0x1000, M = 0x100000, M2 = 0x200000, G = 0x40000000;

TEST(UnacceptedBitmap, RunsSetAndClearOnlyTheirBits) {
  struct run_case {
    const char *name;
    u32 first, count;
    std::vector<u64> set;  // the three words after setting the run on clear ones
  };
  const run_case cases[] = {
      {"nothing", 5, 0, {0, 0, 0}},
      {"one bit", 63, 1, {1ull << 63, 0, 0}},
      {"inside a word", 4, 8, {0xff0, 0, 0}},
      {"across a word boundary", 60, 10, {0xfull << 60, 0x3f, 0}},
      {"a whole word", 64, 64, {0, ~0ull, 0}},
      {"a whole word and both ends", 62, 69, {3ull << 62, ~0ull, 0x7}},
      {"most of a word from its start", 64, 60, {0, ~0ull >> 4, 0}},
      {"from a byte boundary across a word", 8, 72, {~0xffull, 0xffff, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u64> bm(3, 0);
    bitmap_set_run(bm.data(), c.first, c.count);
    EXPECT_EQ(bm, c.set);
    std::vector<u64> inverse(3);
    for (int i = 0; i < 3; i++) inverse[i] = ~c.set[i];
    bm.assign(3, ~0ull);
    bitmap_clear_run(bm.data(), c.first, c.count);
    EXPECT_EQ(bm, inverse);
    // The bits beside the run, in the bytes it shares with them, stay as
    // they were whichever way they are set.
    bm = inverse;
    bitmap_set_run(bm.data(), c.first, c.count);
    EXPECT_EQ(bm, std::vector<u64>(3, ~0ull));
    bm = c.set;
    bitmap_clear_run(bm.data(), c.first, c.count);
    EXPECT_EQ(bm, std::vector<u64>(3, 0));
  }
}

TEST(UnacceptedBitmap, SearchesStopAtTheLimit) {
  const std::vector<u64> bm = {1ull << 63 | 1, 0, 1ull << 5};  // bits 0, 63, 133
  struct search_case {
    u64 limit, from, next_set, next_zero;
  };
  for (auto c : {search_case{192, 0, 0, 1}, search_case{192, 1, 63, 1}, search_case{192, 64, 133, 64},
                 search_case{192, 134, 192, 134}, search_case{133, 64, 133, 64}, search_case{64, 64, 64, 64},
                 search_case{64, 100, 64, 64}, search_case{63, 1, 63, 1}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " from " << c.from);
    EXPECT_EQ(bitmap_next_set(bm.data(), c.limit, c.from), c.next_set);
    EXPECT_EQ(bitmap_next_zero(bm.data(), c.limit, c.from), c.next_zero);
  }
  const std::vector<u64> full = {~0ull, ~0ull};
  EXPECT_EQ(bitmap_next_zero(full.data(), 128, 3), 128u);
  EXPECT_EQ(bitmap_next_zero(full.data(), 100, 3), 100u);
}

// A word that holds only bits at or above the limit is never read: here it
// lies on a page that cannot be read.
TEST(UnacceptedBitmap, SearchesReadNoWordBeyondTheLimit) {
  auto *pages = static_cast<u8 *>(mmap(nullptr, 2 * K4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + K4, K4, PROT_NONE), 0);
  auto *bm = reinterpret_cast<u64 *>(pages + K4 - 16);  // two words, then the unreadable page
  bm[0] = 0;
  bm[1] = ~0ull;
  EXPECT_EQ(bitmap_next_set(bm, 128, 0), 64u);
  EXPECT_EQ(bitmap_next_set(bm, 128, 127), 127u);
  EXPECT_EQ(bitmap_next_zero(bm, 128, 64), 128u);
  munmap(pages, 2 * K4);
}

// A table in host memory with unit u and base b, its bitmap given as words.
struct table_bytes {
  std::vector<u64> storage;
  unaccepted_bitmap_table *t;
  table_bytes(u32 unit, u64 base, u64 bitmap_bytes, std::vector<u64> bits = {})
      : storage(3 + (bitmap_bytes + 7) / 8 + 1) {
    t = reinterpret_cast<unaccepted_bitmap_table *>(storage.data());
    t->version = 1;
    t->unit_bytes = unit;
    t->base_address = base;
    t->bitmap_bytes = bitmap_bytes;
    for (size_t i = 0; i < bits.size(); i++) t->bitmap[i] = bits[i];
  }
};

// Every page of the test's memory is pending at the TDX module; what the
// code accepts is read back from the module as merged ranges.
struct Acceptance : ::testing::Test {
  std::unique_ptr<cc::tdx_module> tdx;
  void SetUp() override {
    host::reset_fake_processor();
    tdx_probed = tdx_detected = 0;
    tdx = std::make_unique<cc::tdx_module>();
    tdx->add_pending(0, 64 * G);
  }
  void TearDown() override { unaccepted_table_ptr = nullptr; }
  ranges accepted() const {
    ranges out;
    for (const auto &a : tdx->accepts()) {
      EXPECT_EQ(a.status, cc::TDX_SUCCESS);
      u64 end = a.address + (K4 << 9 * a.level);
      if (!out.empty() && out.back().second == a.address) out.back().second = end;
      else out.push_back({a.address, end});
    }
    return out;
  }
};

struct record_case {
  const char *name;
  u64 base, bitmap_bytes;  // a table of 2 MiB units
  u64 start, end;
  ranges accepted;
  std::vector<u64> bits;  // the bitmap's first words afterwards
};

const record_case record_cases[] = {
    {"one page is accepted whole", 0, 8, M2, M2 + K4, {{M2, M2 + K4}}, {0}},
    {"less than two units is accepted whole", 0, 8, M2, 5 * M, {{M2, 5 * M}}, {0}},
    {"two units are recorded", 0, 8, M2, 3 * M2, {}, {0x6}},
    {"the pieces of units at both ends", 0, 8, M, 9 * M, {{M, 2 * M}, {8 * M, 9 * M}}, {0xe}},
    {"below the base", 8 * M, 8, 2 * M, 14 * M, {{2 * M, 8 * M}}, {0x7}},
    {"wholly below the base", 16 * M, 8, 4 * M, 14 * M, {{4 * M, 14 * M}}, {0}},
    {"reaching past the span", 0, 4, 60 * M, 70 * M, {{64 * M, 70 * M}}, {0xc0000000}},
    {"wholly above the span", 0, 4, 100 * M, 110 * M, {{100 * M, 110 * M}}, {0}},
    {"across bitmap words", 0, 16, 120 * M, 140 * M, {}, {0xfull << 60, 0x3f}},
};

class Recording : public Acceptance, public ::testing::WithParamInterface<record_case> {};

TEST_P(Recording, MarksWholeUnitsAndAcceptsTheRest) {
  const auto &c = GetParam();
  table_bytes table(UNACCEPTED_UNIT, c.base, c.bitmap_bytes);
  unaccepted_table_ptr = table.t;
  record_unaccepted_range(c.start, c.end);
  EXPECT_EQ(accepted(), c.accepted);
  EXPECT_EQ(std::vector<u64>(table.t->bitmap, table.t->bitmap + c.bits.size()), c.bits);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Recording, ::testing::ValuesIn(record_cases), case_name<record_case>);

// A final map with unaccepted memory that the first map did not have finds
// no table: the memory is accepted rather than handed over unaccepted.
TEST_F(Acceptance, RecordingWithoutATableAcceptsAtOnce) {
  record_unaccepted_range(0, 16 * M);
  EXPECT_EQ(accepted(), (ranges{{0, 16 * M}}));
}

// A table whose bitmap ends inside a 64-bit word, in a heap block exactly
// as long as the table says: recording into its last bits and accepting
// them touch no byte past bitmap_bytes (the sanitizer build catches one).
struct short_bitmap_case {
  const char *name;
  u64 bitmap_bytes;
  u64 start_unit, end_unit;  // recorded
  std::vector<u8> bits;      // the whole bitmap afterwards
  ranges accepted_at_once;
};

const short_bitmap_case short_bitmap_cases[] = {
    {"one byte", 1, 0, 8, {0xff}, {}},
    {"the byte after a whole word", 9, 64, 72, {0, 0, 0, 0, 0, 0, 0, 0, 0xff}, {}},
    {"the middle of the last word", 13, 90, 100, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0x0f}, {}},
    {"from a word's start to the end inside it", 15, 64, 120,
     {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {}},
    {"reaching past the span", 13, 98, 110, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfc}, {{104 * M2, 110 * M2}}},
};

class ShortBitmap : public Acceptance, public ::testing::WithParamInterface<short_bitmap_case> {};

TEST_P(ShortBitmap, NoByteBeyondItIsTouched) {
  const auto &c = GetParam();
  std::unique_ptr<u8[]> block(new u8[sizeof(unaccepted_bitmap_table) + c.bitmap_bytes]());
  auto *t = reinterpret_cast<unaccepted_bitmap_table *>(block.get());
  t->version = 1;
  t->unit_bytes = UNACCEPTED_UNIT;
  t->base_address = 0;
  t->bitmap_bytes = c.bitmap_bytes;
  unaccepted_table_ptr = t;
  const u8 *bitmap = block.get() + sizeof(unaccepted_bitmap_table);

  record_unaccepted_range(c.start_unit * M2, c.end_unit * M2);
  EXPECT_EQ(std::vector<u8>(bitmap, bitmap + c.bitmap_bytes), c.bits);
  EXPECT_EQ(accepted(), c.accepted_at_once);

  tdx->log.clear();
  unaccepted_range_accept(0, 256 * M2);
  u64 last_unit = std::min(c.end_unit, c.bitmap_bytes * 8);
  EXPECT_EQ(accepted(), (ranges{{c.start_unit * M2, last_unit * M2}}));
  EXPECT_EQ(std::vector<u8>(bitmap, bitmap + c.bitmap_bytes), std::vector<u8>(c.bitmap_bytes, 0));
}

INSTANTIATE_TEST_SUITE_P(Ranges, ShortBitmap, ::testing::ValuesIn(short_bitmap_cases), case_name<short_bitmap_case>);

struct request_case {
  const char *name;
  u32 unit;
  u64 base, bitmap_bytes;
  std::vector<u64> bits;
  u64 start, size;
  ranges accepted;
  std::vector<u64> bits_after;
};

const request_case request_cases[] = {
    {"one call per run of set bits", M2, 0, 1, {0xdc}, 0, 8 * M2, {{2 * M2, 5 * M2}, {6 * M2, 8 * M2}}, {0}},
    {"a run across words", M2, 0, 16, {0xfull << 60, 0x7f}, 0, 128 * M2, {{60 * M2, 71 * M2}}, {0, 0}},
    {"a start inside a set unit takes the whole unit", M2, 0, 1, {0x4}, 2 * M2 + K4, K4, {{2 * M2, 3 * M2}}, {0}},
    {"an end inside a set unit takes it whole", M2, 0, 1, {0x8}, 0, 3 * M2 + K4, {{3 * M2, 4 * M2}}, {0}},
    {"units outside the range stay", M2, 0, 1, {0xff}, 2 * M2, 3 * M2, {{2 * M2, 5 * M2}}, {0xe3}},
    {"an end below the base", M2, 64 * M2, 1, {0xff}, 0, 32 * M2, {}, {0xff}},
    {"a range past the span", M2, 8 * M2, 1, {0x81}, 0, 64 * M2, {{8 * M2, 9 * M2}, {15 * M2, 16 * M2}}, {0}},
    {"a unit of 4 KiB", K4, G, 1, {0x0f}, G + 2 * K4, 8 * K4, {{G + 2 * K4, G + 4 * K4}}, {0x03}},
    {"a size that wraps", M2, 0, 1, {0x80}, 4 * M2, ~0ull, {{7 * M2, 8 * M2}}, {0}},
};

class Requests : public Acceptance, public ::testing::WithParamInterface<request_case> {};

TEST_P(Requests, AcceptEachSetRunOnce) {
  const auto &c = GetParam();
  table_bytes table(c.unit, c.base, c.bitmap_bytes, c.bits);
  unaccepted_table_ptr = table.t;
  unaccepted_range_accept(c.start, c.size);
  EXPECT_EQ(accepted(), c.accepted);
  EXPECT_EQ(std::vector<u64>(table.t->bitmap, table.t->bitmap + c.bits_after.size()), c.bits_after);
  tdx->log.clear();
  unaccepted_range_accept(c.start, c.size);
  EXPECT_TRUE(tdx->accepts().empty()) << "nothing is accepted twice";
}

INSTANTIATE_TEST_SUITE_P(Ranges, Requests, ::testing::ValuesIn(request_cases), case_name<request_case>);

TEST_F(Acceptance, RequestsWithoutATableAcceptNothing) {
  unaccepted_range_accept(0, 64 * M2);
  EXPECT_TRUE(tdx->log.empty());
}

// A table that was found rather than built is used only when its geometry
// holds; the decompressor refuses such a table as the stub does.
TEST(UnacceptedTable, SoundGeometry) {
  struct geometry_case {
    const char *name;
    u32 unit;
    u64 base, bitmap_bytes;
    bool sound;
  };
  for (auto c : {geometry_case{"2 MiB units", M2, 0, 257, true},
                 geometry_case{"4 KiB units", K4, K4, 1, true},
                 geometry_case{"1 GiB units at the top", G, ~0ull - 17 * G + 1, 2, true},
                 geometry_case{"no bitmap", M2, 0, 0, true},
                 geometry_case{"unit not a power of two", 0x3000, 0, 1, false},
                 geometry_case{"unit below 4 KiB", 0x800, 0, 1, false},
                 geometry_case{"unit 0", 0, 0, 1, false},
                 geometry_case{"base off the unit", M2, M, 1, false},
                 geometry_case{"more bits than 32-bit numbers reach", K4, 0, 0x20000000, false},
                 geometry_case{"the most bits", K4, 0, 0x1fffffff, true},
                 geometry_case{"a span past 2^64", G, ~0ull - 17 * G + 1, 3, false}}) {
    table_bytes t(c.unit, c.base, 0);
    t.t->bitmap_bytes = c.bitmap_bytes;
    EXPECT_EQ(unaccepted_table_sound(t.t), c.sound) << c.name;
  }
}

class UnacceptedSetup : public FirmwareTest {
 protected:
  void TearDown() override {
    unaccepted_table_ptr = nullptr;
    FirmwareTest::TearDown();
  }
  // A first memory map of the given (type, start, pages) descriptors.
  efi_status setup(const std::vector<std::tuple<u32, u64, u64>> &descriptors) {
    map_bytes.assign(sizeof(memmap_record) + 48 * descriptors.size(), 0);
    auto *map = reinterpret_cast<memmap_record *>(map_bytes.data());
    map->descriptor_size = 48;
    map->map_bytes = 48 * descriptors.size();
    for (size_t i = 0; i < descriptors.size(); i++) {
      auto *d = reinterpret_cast<efi_memory_descriptor *>(map->descriptors + 48 * i);
      d->Type = std::get<0>(descriptors[i]);
      d->PhysicalStart = std::get<1>(descriptors[i]);
      d->NumberOfPages = std::get<2>(descriptors[i]);
    }
    return setup_unaccepted_table(static_cast<u32>(descriptors.size()), map);
  }
  const unaccepted_bitmap_table *installed() const {
    return static_cast<const unaccepted_bitmap_table *>(fw->config_table(unaccepted_bitmap_table_guid));
  }
  std::vector<u8> map_bytes;
};

TEST_F(UnacceptedSetup, NoUnacceptedMemoryNoTable) {
  EXPECT_EQ(setup({{EfiConventionalMemory, M, 256}, {EfiLoaderData, 2 * M, 16}}), EFI_SUCCESS);
  EXPECT_EQ(unaccepted_table_ptr, nullptr);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
}

TEST_F(UnacceptedSetup, TheTableSpansTheUnacceptedMemory) {
  struct extent_case {
    const char *name;
    std::vector<std::tuple<u32, u64, u64>> map;
    u64 base, bitmap_bytes;
  };
  const extent_case cases[] = {
      {"low and above 4 GiB", {{15, M, 2048}, {EfiConventionalMemory, 9 * M, 16}, {15, 4 * G, 1}}, 0, 257},
      {"one unit", {{15, 3 * M2, 512}}, 3 * M2, 1},
      {"nine units", {{15, 3 * M2 + K4, 17 * 256}}, 3 * M2, 2},
      // A top on a unit boundary ends the last unit: no ninth bit, so no
      // second byte.
      {"eight units ending on a unit boundary", {{15, 16 * M, 8 * 512}}, 16 * M, 1},
      {"beyond the physical address space", {{15, 1ull << 52, 512}}, 1ull << 52, 0},
      {"partly beyond it", {{15, (1ull << 52) - M2, 1024}}, (1ull << 52) - M2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fw.emplace();
    stub_system_table = fw->system_table();
    ASSERT_EQ(setup(c.map), EFI_SUCCESS);
    const unaccepted_bitmap_table *t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(unaccepted_table_ptr, t);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->unit_bytes, 0x200000u);
    EXPECT_EQ(t->base_address, c.base);
    EXPECT_EQ(t->bitmap_bytes, c.bitmap_bytes);
    const auto *bits = reinterpret_cast<const u8 *>(t->bitmap);
    EXPECT_EQ(std::count(bits, bits + t->bitmap_bytes, 0), static_cast<long>(t->bitmap_bytes));
    EXPECT_EQ(live(), (std::vector<host::allocation>{
                          {host::allocation::pool, reinterpret_cast<u64>(t), 0x18 + c.bitmap_bytes,
                           EfiACPIReclaimMemory}}));
  }
}

// A table already installed (an earlier stage built it) is used as it is
// when it can be, and fails the boot otherwise.
TEST_F(UnacceptedSetup, AFoundTable) {
  struct found_case {
    const char *name;
    u32 version, unit;
    u64 base;
    efi_status status;
    const char *message;
  };
  for (auto c : {found_case{"version 1", 1, M2, 0, EFI_SUCCESS, ""},
                 found_case{"version 2", 2, M2, 0, EFI_UNSUPPORTED,
                            "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
                 found_case{"a unit of 3 pages", 1, 3 * K4, 0, EFI_UNSUPPORTED,
                            "EFI stub: ERROR: Invalid unaccepted memory table\r\n"},
                 found_case{"a base off its unit", 1, M2, M, EFI_UNSUPPORTED,
                            "EFI stub: ERROR: Invalid unaccepted memory table\r\n"}}) {
    SCOPED_TRACE(c.name);
    fw.emplace();
    stub_system_table = fw->system_table();
    table_bytes earlier(c.unit, c.base, 8, {0x55});
    earlier.t->version = c.version;
    fw->set_config_table(unaccepted_bitmap_table_guid, earlier.t);
    EXPECT_EQ(setup({{15, 64 * M, 4096}}), c.status);
    EXPECT_EQ(console(), c.message);
    EXPECT_EQ(unaccepted_table_ptr, c.status == EFI_SUCCESS ? earlier.t : nullptr);
    EXPECT_EQ(earlier.t->bitmap[0], 0x55u) << "left as it was";
    EXPECT_EQ(fw->calls("AllocatePool"), 0u);
    EXPECT_EQ(fw->calls("InstallConfigurationTable"), 0u);
  }
}

// The whole road through the stub: the first map builds the table, leaving
// boot services installs it, and the conversion of the final map marks the
// whole units and accepts the rest; the E820 table shows it all as usable.
TEST_F(UnacceptedSetup, LeavingBootServicesHandsUnacceptedMemoryOver) {
  fw->set_memory(EfiUnacceptedMemoryType, 64 * M, 16 * M);
  fw->set_memory(EfiUnacceptedMemoryType, 81 * M, 3 * M);
  cc::tdx_module tdx;
  tdx.add_pending(64 * M, 80 * M);
  tdx.add_pending(81 * M, 84 * M);
  tdx_probed = 0;
  auto block = std::make_unique<boot_params>();
  std::memset(block.get(), 0, sizeof *block);
  void *extension = nullptr;
  u32 extension_size = 0;
  ASSERT_EQ(exit_boot(fw->image_handle(), block.get(), &extension, &extension_size), EFI_SUCCESS);
  ASSERT_EQ(efi_map_to_e820(block.get(), extension, extension_size), EFI_SUCCESS);

  const unaccepted_bitmap_table *t = installed();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->base_address, 64 * M);
  EXPECT_EQ(t->bitmap_bytes, 2u);  // ten units, to the one that holds 84 MiB - 1
  EXPECT_EQ(reinterpret_cast<const u8 *>(t->bitmap)[0], 0xff);
  EXPECT_EQ(reinterpret_cast<const u8 *>(t->bitmap)[1], 0x00);
  EXPECT_TRUE(tdx.pending(64 * M)) << "left for the kernel";
  EXPECT_FALSE(tdx.pending(81 * M) || tdx.pending(84 * M - K4)) << "too small to defer";
  bool usable = false;
  for (unsigned i = 0; i < block->e820_entries; i++) {
    const boot_e820_entry &e = block->e820_table[i];
    if (e.addr <= 64 * M && e.addr + e.size >= 80 * M && e.type == E820_TYPE_RAM) usable = true;
  }
  EXPECT_TRUE(usable);
}

TEST_F(UnacceptedSetup, FirmwareFailures) {
  fw->fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup({{15, 64 * M, 4096}}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
  EXPECT_EQ(unaccepted_table_ptr, nullptr);

  fw.emplace();
  stub_system_table = fw->system_table();
  fw->fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup({{15, 64 * M, 4096}}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
  EXPECT_EQ(unaccepted_table_ptr, nullptr);
  EXPECT_EQ(fw->calls("FreePool"), 1u);
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace boot::test
