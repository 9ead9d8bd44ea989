// The memory map and sizes from the BIOS: E820 with its failures, E801's two
// register pairs, and function 88h.
#include "setup_fixture.h"

namespace setup_test {
namespace {

constexpr u32 SMAP = 0x534d4150;

struct memory : machine {
  // An E820 BIOS with `entries` entries; answer `bad` (1-based) lacks the
  // signature or sets carry.
  unsigned entries = 3, bad = 0;
  bool bad_is_carry = false;
  std::vector<u32> continuations;  // EBX of every call

  void e820_install() {
    bios().on_ax(0x15, 0xe820, [this](bios_regs &r) {
      continuations.push_back(r.ebx);
      EXPECT_EQ(r.edx, SMAP);
      EXPECT_EQ(r.ecx, 20u);
      unsigned n = r.ebx;
      boot_e820_entry e{0x100000ull * n, 0x1000, 1 + n % 4};
      std::memcpy(bios().at(r.es, r.di), &e, sizeof e);
      r.eax = SMAP;
      r.ecx = 20;
      r.ebx = n + 1 < entries ? n + 1 : 0;
      if (n + 1 == bad) {
        if (bad_is_carry)
          r.eflags |= bios_regs::CF;
        else
          r.eax = 0;
      }
    });
  }
};

TEST_F(memory, e820_copies_entries_until_the_bios_says_done_or_the_table_is_full) {
  struct {
    unsigned entries, bad;
    bool carry;
    unsigned expected;
    bool cut = false;  // the BIOS had more than the table kept
  } cases[] = {
      {3, 0, false, 3},
      {1, 0, false, 1},
      {200, 0, false, 128, true},  // the table holds 128
      {129, 0, false, 128, true},
      {128, 0, false, 128},
      {5, 3, false, 0},      // an answer without the signature discards all
      {5, 3, true, 2},       // carry ends the map, the entries before it stay
      {5, 1, true, 0},
  };
  for (const auto &c : cases) {
    SetUp();
    entries = c.entries, bad = c.bad, bad_is_carry = c.carry;
    continuations.clear();
    e820_install();
    memory_map_query();
    EXPECT_EQ(params().e820_entries, c.expected) << c.entries << " " << c.bad;
    EXPECT_EQ(e820_map_cut, c.cut) << c.entries << " " << c.bad;
    for (unsigned i = 0; i < c.expected; i++) {
      EXPECT_EQ(params().e820_table[i].addr, 0x100000ull * i);
      EXPECT_EQ(params().e820_table[i].type, 1 + i % 4);
    }
    // Each call passes on the continuation the last one returned.
    for (unsigned i = 0; i < continuations.size(); i++) EXPECT_EQ(continuations[i], i);
  }
}

TEST_F(memory, e801_takes_ax_bx_or_cx_dx_and_88h_fills_ext_mem_k) {
  struct {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 alt_mem_k;
  } cases[] = {
      {0x3c00, 0x100, 0, 0, false, 0x7c00},  // 15 MiB below 16 MiB, then 64 KiB units
      {0, 0, 0x3c00, 0x10, false, 0x4000},   // CX and DX when they are not 0
      {0x1000, 0x100, 0, 0, false, 0x1000},  // below 0x3c00: that many KiB
      {0x2000, 0, 0x1000, 0, false, 0x1000},  // CX alone is not 0: CX and DX
      {0x4000, 0x100, 0, 0, false, 0},       // above 0x3c00: ignored
      {0x3c00, 0x100, 0, 0, true, 0},        // carry: no answer
  };
  for (const auto &c : cases) {
    SetUp();
    bios().on_ax(0x15, 0xe801, [&c](bios_regs &r) {
      r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx;
      if (c.carry) r.eflags |= bios_regs::CF;
    });
    bios().on(0x15, 0x88, [](bios_regs &r) {
      r.ax = 0xfc00;
      r.eflags |= bios_regs::CF;  // taken whatever carry says
    });
    memory_map_query();
    EXPECT_EQ(params().alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.cx;
    EXPECT_EQ(params().screen_info.ext_mem_k, 0xfc00);
  }
}

// The keyboard's shift state and the fastest repeat rate; the SpeedStep
// registers kept in their order, carry or not.
TEST_F(memory, keyboard_state_and_speedstep_data_as_the_bios_answers) {
  host::keyboard keyboard;
  keyboard.shift_flags = 0x23;
  keyboard.install();
  keyboard_query();
  EXPECT_EQ(params().kbd_status, 0x23);
  EXPECT_EQ(keyboard.typematic, u16{0});  // shortest delay, fastest rate

  for (bool carry : {false, true}) {
    SetUp();
    // A BIOS with the data answers only to its signature in EDX.
    bios().on_ax(0x15, 0xe980, [carry](bios_regs &r) {
      if (r.edx != 0x47534943) return void(r.eflags |= bios_regs::CF);
      r.eax = 0x47534943, r.ebx = 0xb2, r.ecx = 0x82, r.edx = 0x1234;
      if (carry) r.eflags |= bios_regs::CF;
    });
    speedstep_query();
    u32 ist[4];
    std::memcpy(ist, params().ist_info, sizeof ist);
    EXPECT_EQ(ist[0], 0x47534943u) << carry;
    EXPECT_EQ(ist[1], 0xb2u) << carry;
    EXPECT_EQ(ist[2], 0x82u) << carry;
    EXPECT_EQ(ist[3], 0x1234u) << carry;
  }
}

}  // namespace
}  // namespace setup_test
