// The check before protected mode: the BIOS's map must hold the RAM the image
// works in, init_size bytes from where the protected-mode entry will put the
// kernel; else a line on the console and a halt.
#include "area_maps.h"
#include "setup_fixture.h"

namespace setup_test {
namespace {

constexpr u32 INIT_SIZE = 0x3aa1000;
constexpr u64 OUTPUT = 0x1000000;
const std::string MESSAGE = "Not enough memory: the boot image needs 0x3aa1000 bytes of usable RAM from 0x1000000\r\n";

struct image_area : machine {
  void map(const std::vector<boot_e820_entry> &entries) {
    params().e820_entries = static_cast<u8>(entries.size());
    for (size_t i = 0; i < entries.size(); i++) params().e820_table[i] = entries[i];
  }
  void SetUp() override {
    machine::SetUp();
    hdr().kernel_alignment = 0x200000;
    hdr().init_size = INIT_SIZE;
  }
};

// As the whole map, and as the first entries of a map the BIOS listed
// more of than the table keeps.
TEST_F(image_area, the_bios_map_must_hold_the_area) {
  for (const auto &c : test::area_map_cases(OUTPUT, OUTPUT + INIT_SIZE)) {
    for (bool cut : {false, true}) {
      SetUp();
      map(c.map);
      e820_map_cut = cut;
      bool usable = cut ? c.usable_if_cut : c.usable;
      EXPECT_EQ(run(image_area_check), usable ? "" : "halted") << c.name << (cut ? ", cut" : "");
      EXPECT_EQ(screen(), usable ? "" : MESSAGE) << c.name << (cut ? ", cut" : "");
    }
  }
}

// From the BIOS's answers: the table keeps 128 entries, none of which
// describes the area; the BIOS's 129th may be the RAM it lies in.
TEST_F(image_area, a_bios_map_longer_than_the_table) {
  struct {
    const char *name;
    unsigned listed;
    bool halts;
  } cases[] = {
      {"the area in an entry the table has no room for", 130, false},
      {"exactly 128 entries, the area in none", 128, true},
  };
  for (const auto &c : cases) {
    SetUp();
    unsigned listed = c.listed;
    bios().on_ax(0x15, 0xe820, [listed](bios_regs &r) {
      unsigned n = r.ebx;
      // Reserved pages above 4 GiB, then the RAM the area lies in.
      boot_e820_entry e{0x100000000 + n * 0x1000ull, 0x1000, E820_TYPE_RESERVED};
      if (n >= E820_MAX_ENTRIES) e = {0x100000, 0x40000000, E820_TYPE_RAM};
      std::memcpy(bios().at(r.es, r.di), &e, sizeof e);
      r.eax = 0x534d4150;
      r.ebx = n + 1 < listed ? n + 1 : 0;
    });
    memory_map_query();
    EXPECT_EQ(params().e820_entries, E820_MAX_ENTRIES) << c.name;
    EXPECT_EQ(run(image_area_check), c.halts ? "halted" : "") << c.name;
  }
}

TEST_F(image_area, without_an_e820_map_nothing_is_judged) {
  map({});
  EXPECT_EQ(run(image_area_check), "");
  EXPECT_EQ(screen(), "");
}

// Where the area starts: the load address aligned up to kernel_alignment,
// never below 16 MiB, as the protected-mode entries place the kernel.
TEST_F(image_area, the_area_starts_where_the_entries_put_the_kernel) {
  struct {
    u32 code32_start, alignment;
    u64 output;
  } cases[] = {
      {0x100000, 0x200000, 0x1000000},
      {0x1200000, 0x200000, 0x1200000},
      {0x1234000, 0x200000, 0x1400000},
      {0x1234000, 0x1000000, 0x2000000},
  };
  for (const auto &c : cases) {
    SetUp();
    hdr().code32_start = c.code32_start;
    hdr().kernel_alignment = c.alignment;
    // RAM exactly up to the area's end passes; a page less stops.
    map({{0x100000, c.output + INIT_SIZE - 0x100000, E820_TYPE_RAM}});
    EXPECT_EQ(run(image_area_check), "") << std::hex << c.code32_start;
    map({{0x100000, c.output + INIT_SIZE - 0x101000, E820_TYPE_RAM}});
    EXPECT_EQ(run(image_area_check), "halted") << std::hex << c.code32_start;
    char from[64];
    std::snprintf(from, sizeof from, "from 0x%llx\r\n", static_cast<unsigned long long>(c.output));
    EXPECT_NE(screen().find(from), std::string::npos) << screen();
  }
}

// In the main sequence it follows the memory map's query: a machine too small
// halts before the video mode or protected mode.
TEST_F(image_area, a_machine_too_small_halts_before_protected_mode) {
  bios().on_ax(0x15, 0xe820, [](bios_regs &r) {
    boot_e820_entry e{0x100000, 0x1100000, E820_TYPE_RAM};  // 1 MiB to 18 MiB
    std::memcpy(bios().at(r.es, r.di), &e, sizeof e);
    r.eax = 0x534d4150;
    r.ebx = 0;
  });
  header().kernel_alignment = 0x200000;
  header().init_size = INIT_SIZE;
  EXPECT_EQ(run(setup_main), "halted");
  EXPECT_NE(screen().find(MESSAGE), std::string::npos) << screen();
}

}  // namespace
}  // namespace setup_test
