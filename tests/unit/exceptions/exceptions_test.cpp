// Interrupt tables, the exception frame, and the page-fault handler's
// decisions and report.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "block_cmdline.h"
#include "boot/globals.h"
#include "boot_globals.h"
#include "console_capture.h"
#include "cpu/fake_processor.h"
#include "decompressor/entry32_tables.h"
#include "decompressor/ident_map.h"
#include "decompressor/idt.h"
#include "decompressor/image_head.h"
#include "lib/console.h"

using namespace boot;

namespace {

// Slots count 8-byte words up from the stack pointer after the last push, so r15, pushed last, is
// slot 0. Fifteen registers fill slots 0 to 14, the error code is slot 15 at offset 120, and the
// processor's frame runs from rip at 128 to ss at 160. A push moved in the stubs without the same
// move in the structure would make handlers read the wrong register.
TEST(ExceptionFrame, LayoutMatchesThePushOrder) {
  // The stubs push the error code (or 0), then rdi ... r15; the processor's
  // own frame lies above.
  struct field {
    size_t offset, slot;
  };
  for (auto f : {field{offsetof(exception_frame, r15), 0}, field{offsetof(exception_frame, rbx), 5},
                 field{offsetof(exception_frame, r11), 6}, field{offsetof(exception_frame, rax), 10},
                 field{offsetof(exception_frame, rdi), 14}, field{offsetof(exception_frame, error_code), 15},
                 field{offsetof(exception_frame, rip), 16}, field{offsetof(exception_frame, cs), 17},
                 field{offsetof(exception_frame, rflags), 18}, field{offsetof(exception_frame, rsp), 19},
                 field{offsetof(exception_frame, ss), 20}})
    EXPECT_EQ(f.offset, f.slot * 8);
}

// The handler address is split over the gate: bits 0-15 in bytes 0-1, bits 16-31 in bytes 6-7 and
// bits 32-63 in bytes 8-11. For 0x3c98123 that gives 23 81, then c9 03, then zeros. Bytes 2-3 hold
// the code selector 0x10, and 0x8f in byte 5 means present, privilege level 0, trap gate.
TEST(Gates, SixtyFourBitTrapGateEncoding) {
  struct gate_case {
    u64 handler;
    u8 bytes[16];
  };
  for (auto c : {gate_case{0x1122334455667788ull, {0x88, 0x77, 0x10, 0, 0, 0x8f, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}},
                 gate_case{0x3c98123, {0x23, 0x81, 0x10, 0, 0, 0x8f, 0xc9, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
    idt_gate64 g = idt_gate_make(c.handler);
    EXPECT_EQ(0, std::memcmp(&g, c.bytes, 16)) << std::hex << c.handler;
  }
}

struct Tables : ::testing::Test {
  void SetUp() override {
    host::reset_fake_processor();
    std::memset(boot_idt, 0, sizeof(boot_idt));
    sev_status_value = 0;
  }
  static u64 handler_of(const idt_gate64 &g) {
    // The casts must precede the shifts: a 32-bit value cannot be shifted by 32, and the middle
    // half-word would be promoted to a signed int.
    return g.offset_low | u64(g.offset_mid) << 16 | u64(g.offset_high) << 32;
  }
  static bool empty(const idt_gate64 &g) {
    static const idt_gate64 zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
  }
};

// The page fault too: before the image's own tables a fault must reach a
// handler that says why it stops, not escalate to a reset.
TEST_F(Tables, EarlyTableHasTheVcAndPageFaultGates) {
  install_early_idt();
  for (unsigned v = 0; v < BOOT_IDT_GATES; v++)
    EXPECT_EQ(empty(boot_idt[v]), v != VECTOR_VC && v != VECTOR_PAGE_FAULT) << v;
  EXPECT_EQ(handler_of(boot_idt[VECTOR_VC]), reinterpret_cast<u64>(&vc_stub_early));
  EXPECT_EQ(handler_of(boot_idt[VECTOR_PAGE_FAULT]), reinterpret_cast<u64>(&page_fault_entry));
  // The limit is the offset of the table's last byte: 32 gates of 16 bytes are 512 bytes, hence
  // 0x1ff.
  EXPECT_EQ(host::fake().idt.limit, 0x1ff);
  EXPECT_EQ(host::fake().idt.base, reinterpret_cast<u64>(boot_idt));
}

// Bit 1 of the SEV status says that SEV-ES is active, and only then can a #VC arise: 3 and 7 have
// the bit and keep a gate, 0 and 1 do not.
TEST_F(Tables, MainTableReplacesTheEarlyVcGate) {
  struct sev_case {
    u64 status;
    bool vc_gate;
  };
  for (auto c : {sev_case{0, false}, sev_case{1, false}, sev_case{3, true}, sev_case{7, true}}) {
    SetUp();
    // Puts the early #VC gate in place first; on a freshly zeroed table the check for an empty
    // gate would pass even if the main table never cleared it.
    install_early_idt();
    sev_status_value = c.status;
    install_main_idt();
    EXPECT_EQ(handler_of(boot_idt[VECTOR_PAGE_FAULT]), reinterpret_cast<u64>(&page_fault_entry));
    EXPECT_EQ(handler_of(boot_idt[VECTOR_NMI]), reinterpret_cast<u64>(&nmi_entry));
    if (c.vc_gate)
      EXPECT_EQ(handler_of(boot_idt[VECTOR_VC]), reinterpret_cast<u64>(&vc_stub_main));
    else
      EXPECT_TRUE(empty(boot_idt[VECTOR_VC])) << c.status;
    for (unsigned v = 0; v < BOOT_IDT_GATES; v++)
      if (v != VECTOR_NMI && v != VECTOR_PAGE_FAULT && v != VECTOR_VC) { EXPECT_TRUE(empty(boot_idt[v])) << v; }
    EXPECT_EQ(host::fake().idt.base, reinterpret_cast<u64>(boot_idt));
  }
}

// With limit 0 no vector has a gate, so after the handoff no exception can reach a handler inside
// this image.
TEST_F(Tables, HandoffLeavesAnEmptyTable) {
  install_main_idt();
  handoff_cleanup();
  EXPECT_EQ(host::fake().idt.limit, 0);
  EXPECT_EQ(host::fake().idt.base, 0u);
}

TEST_F(Tables, NmiOnlyCounts) {
  exception_frame frame{};
  frame.rax = 0x1234;
  frame.rip = 0x5678;
  exception_frame before = frame;
  // The counter is global and the fixture does not reset it, so the test compares with its value
  // beforehand.
  u32 count = nmi_count;
  nmi_tally(&frame, 0);
  nmi_tally(&frame, 0);
  EXPECT_EQ(nmi_count, count + 2);
  EXPECT_EQ(0, std::memcmp(&frame, &before, sizeof frame));
}

// The cases fix the order of the checks. A fault during the early report halts quietly, whatever
// its error code. Next, an error code with the protection (bit 0), user (bit 2) or reserved (bit
// 3) bit is reported as unexpected, even on the GHCB page. Then a fault under foreign tables
// stops, GHCB page or not. Only after that does the GHCB page get its own report, and what is left
// is mapped. Write (bit 1) and instruction fetch (bit 4) do not prevent mapping.
TEST(PageFaultDecision, OnlyTheImagesOwnTablesAreMappedInto) {
  using A = page_fault_action;
  struct decision_case {
    const char *name;
    bool own_tables, report_started;
    u64 error_code;
    bool ghcb;
    A action;
  };
  const decision_case cases[] = {
      {"absent page, own tables", true, false, 0x0, false, A::map},
      {"write to an absent page, own tables", true, false, 0x2, false, A::map},
      {"instruction fetch, own tables", true, false, 0x10, false, A::map},
      {"protection violation, own tables", true, false, 0x3, false, A::report_unexpected},
      {"reserved bit, own tables", true, false, 0x8, false, A::report_unexpected},
      {"user access, own tables", true, false, 0x4, false, A::report_unexpected},
      {"GHCB page, own tables", true, false, 0x2, true, A::report_ghcb},
      {"uncurable on the GHCB page", true, false, 0x1, true, A::report_unexpected},
      // A report after the own tables are in force maps what it touches, as
      // any code there does.
      {"own tables, an early report started", true, true, 0x0, false, A::map},
      {"absent page, loader's tables", false, false, 0x0, false, A::stop_unmapped},
      {"write to an absent page, loader's tables", false, false, 0x2, false, A::stop_unmapped},
      {"instruction fetch, loader's tables", false, false, 0x10, false, A::stop_unmapped},
      {"GHCB page, loader's tables", false, false, 0x2, true, A::stop_unmapped},
      {"protection violation, loader's tables", false, false, 0x3, false, A::report_unexpected},
      {"reserved bit, loader's tables", false, false, 0x8, false, A::report_unexpected},
      {"fault inside the early stop's report", false, true, 0x0, false, A::halt_quietly},
      {"uncurable fault inside the early stop's report", false, true, 0x1, false, A::halt_quietly},
  };
  for (const auto &c : cases)
    EXPECT_EQ(page_fault_decide(c.own_tables, c.report_started, c.error_code, c.ghcb), c.action) << c.name;
}

// The page-fault handler maps through the decompressor's builder and reports
// on the console: serial output at 0x3f8, carriage returns and all, is what
// the test reads.
struct PageFault : ::testing::Test {
  void *pool_mem = nullptr;
  std::optional<test::console_capture> console;

  void SetUp() override {
    host::reset_fake_processor();
    reset_paging_globals();
    // Nine pages: the first is the top-level table, the other eight the pool for lower tables.
    // They must be page-aligned and zeroed, since a table entry has no room for the low 12 address
    // bits and a stray present bit would look like a mapping.
    pool_mem = std::aligned_alloc(4096, 9 * 4096);
    std::memset(pool_mem, 0, 9 * 4096);
    top_level_table = reinterpret_cast<u64>(pool_mem);
    pgt_pool = {top_level_table + 4096, 8 * 4096, 0};
    ident_map_config = {};
    ident_map_config.alloc_page = pgt_pool_take;
    ident_map_config.alloc_context = &pgt_pool;
    // Present, writable, accessed, dirty, large page and global: the flags of a 2 MiB leaf.
    ident_map_config.leaf_flags = 0x1e3;
    host_image_head = 0x3c98000;
    reset_fault_globals();
    ident_map_in_force = 1;
    console.emplace();
  }
  void TearDown() override {
    console.reset();
    std::free(pool_mem);
    reset_fault_globals();
  }
  std::string serial() const { return console->raw(); }
  // Walks three levels, by address bits 39, 30 and 21, and returns the 2 MiB entry, or 0 when a
  // table on the way is absent. The mask drops the flags in the low 12 and high 12 bits; what
  // remains is usable as a host pointer because the tables lie in host memory at the addresses
  // their entries hold.
  u64 leaf(u64 va) {
    u64 *t = reinterpret_cast<u64 *>(top_level_table);
    u64 e = t[(va >> 39) & 511];
    if (!(e & 1)) return 0;
    e = reinterpret_cast<u64 *>(e & 0x000ffffffffff000ull)[(va >> 30) & 511];
    if (!(e & 1)) return 0;
    return reinterpret_cast<u64 *>(e & 0x000ffffffffff000ull)[(va >> 21) & 511];
  }
};

TEST_F(PageFault, AbsentPageIsMappedAroundTheFault) {
  for (u64 error : {0x0ull, 0x2ull, 0x10ull, 0x12ull}) {
    // Gives each error code a 2 MiB page of its own, so that an earlier round cannot have mapped
    // it. Error 2 faults at 0x9654321, and the leaf expected is 0x9600000 | 0x1e3; the next 2 MiB
    // must stay unmapped.
    u64 addr = 0x7654321 + error * 0x1000000;
    host::fake().cr2 = addr;
    exception_frame frame{};
    frame.rip = 0x3c99000;
    boot_page_fault(&frame, error);
    EXPECT_EQ(leaf(addr), (addr & ~0x1fffffull) | 0x1e3) << error;
    EXPECT_EQ(leaf(addr + 0x200000), 0u);
  }
  EXPECT_TRUE(serial().empty());
}

TEST_F(PageFault, FaultsNoMappingCuresAreReported) {
  // Each code has at least one of bits 0, 2 and 3 set, so a new mapping would not cure the fault.
  for (u64 error : {0x1ull, 0x3ull, 0x4ull, 0x8ull, 0xdull, 0xfull}) {
    host::fake().port_trace.clear();
    // The report rounds the address down to its 2 MiB page, so 0x12345678 is printed as
    // 0x12200000.
    host::fake().cr2 = 0x12345678;
    exception_frame frame{};
    // RIP is printed as its distance from the image's head, here 0xd64abc, which stays the same
    // wherever the image was loaded.
    frame.rip = 0x3c98000 + 0xd64abc;
    try {
      boot_page_fault(&frame, error);
      FAIL() << "returned for " << error;
    } catch (const host::fatal_stop &) {
    }
    char code[17];
    std::snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(error));
    std::string expected = std::string("Unexpected page-fault:\r\nError Code: ") + code +
                           "\r\nCR2: 0x0000000012200000\r\nRIP relative to _head: 0x0000000000d64abc\r\n";
    EXPECT_EQ(serial().substr(0, expected.size()), expected) << error;
    EXPECT_NE(serial().find("Stopping."), std::string::npos);
    EXPECT_EQ(leaf(0x12345678), 0u);
  }
}

TEST_F(PageFault, PoolExhaustedStops) {
  // The pool is marked as used up while the top-level table is still empty, so mapping this
  // address needs a lower table that cannot be allocated.
  pgt_pool.pool_used = pgt_pool.pool_size;
  host::fake().cr2 = 0x40000000;
  exception_frame frame{};
  try {
    boot_page_fault(&frame, 2);
    FAIL() << "returned";
  } catch (const host::fatal_stop &stop) {
    EXPECT_NE(stop.message.find("Error: kernel_ident_mapping_init() failed\n"), std::string::npos);
  }
}

// Before the image's own tables are in CR3, a mapping would not take
// effect and the fault would repeat for ever: the handler stops, with a
// console it sets up from the block's command line (nothing has set one up
// this early), and names the address and whose tables lack it.
TEST_F(PageFault, BeforeTheImagesOwnTablesItStopsAndSaysWhy) {
  struct early_case {
    const char *name;
    bool entry32;
    u64 error_code;
    const char *message;
  };
  const early_case cases[] = {
      {"loader's tables", false, 0x0,
       "\r\n\r\nPage fault at 0x14000000c before the image's own page tables: the loader's page tables do not map it"
       "\r\n\r\n -- System halted"},
      {"loader's tables, a write", false, 0x2,
       "\r\n\r\nPage fault at 0x14000000c before the image's own page tables: the loader's page tables do not map it"
       "\r\n\r\n -- System halted"},
      {"32-bit entry's tables", true, 0x0,
       "\r\n\r\nPage fault at 0x14000000c before the image's own page tables: the 32-bit entry maps the first 4 GiB"
       " only\r\n\r\n -- System halted"},
      {"protection violation", false, 0x3, "Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x"
                                           "0000000140000000\r\n"},
  };
  char cmdline[] = "earlyprintk=serial,ttyS0,115200";
  for (const auto &c : cases) {
    host::fake().port_trace.clear();
    // The previous case left this flag set; without the reset the handler would take the fault for
    // one inside its own report and halt silently.
    early_fault_report_started = 0;
    serial_console_port = 0;  // as at load
    boot_params block{};
    test::set_cmdline_address(block, reinterpret_cast<u64>(cmdline));
    active_boot_params = &block;
    ident_map_in_force = 0;
    entry32_tables_built = c.entry32;
    // 5 GiB plus 12 bytes, above the first 4 GiB, so that the wording for the 32-bit entry's
    // tables fits; the unexpected-fault report rounds it to 0x140000000.
    host::fake().cr2 = 0x14000000c;
    exception_frame frame{};
    frame.rip = 0x3c99000;
    EXPECT_THROW(boot_page_fault(&frame, c.error_code), host::fatal_stop) << c.name;
    EXPECT_NE(serial().find(c.message), std::string::npos) << c.name << ": " << serial();
    EXPECT_EQ(leaf(0x14000000c), 0u) << c.name;
    // No page left the pool, so the handler stopped before it tried to build a mapping.
    EXPECT_EQ(pgt_pool.pool_used, 0u) << c.name;
    EXPECT_EQ(early_fault_report_started, 1) << c.name;
  }
}

// A fault inside that stop's report (the command line or the screen not
// mapped either) must not start the report again, nor escalate: the
// processor halts without a word.
TEST_F(PageFault, AFaultInsideTheEarlyReportHaltsQuietly) {
  ident_map_in_force = 0;
  early_fault_report_started = 1;
  host::fake().cr2 = 0x14000000c;
  exception_frame frame{};
  // The exception type tells the two endings apart: a bare halt here, where a stop with a report
  // throws fatal_stop.
  EXPECT_THROW(boot_page_fault(&frame, 0), host::halted);
  EXPECT_TRUE(serial().empty()) << serial();
  EXPECT_EQ(leaf(0x14000000c), 0u);
}

}  // namespace
