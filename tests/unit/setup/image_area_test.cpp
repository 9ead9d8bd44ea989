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

TEST_F(image_area, the_bios_map_must_hold_the_area) {
  for (const auto &c : test::area_map_cases(OUTPUT, OUTPUT + INIT_SIZE)) {
    SetUp();
    map(c.map);
    EXPECT_EQ(run(image_area_check), c.usable ? "" : "halted") << c.name;
    EXPECT_EQ(screen(), c.usable ? "" : MESSAGE) << c.name;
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
