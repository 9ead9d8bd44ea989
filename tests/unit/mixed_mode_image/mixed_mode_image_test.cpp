// The 32-bit firmware entries and the mixed-mode thunk, byte for byte as
// they boot, run by the image runner: what the processor holds when
// efi_stub_entry starts (descriptor table, identity map, control registers,
// arguments), the PE entry's refusal on a processor without long mode, and
// one call into 32-bit firmware code and back.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "boot/processor.h"
#include "cpu/fake_processor.h"
#include "cpu/image_runner.h"

// A 32-bit "firmware function": it copies its eight stack arguments to its
// own page + 0x800, stores the descriptor-table register it runs with
// after the word that follows them, and returns that word. The thunk calls
// through EDI, so EDI is where it runs.
asm(R"(
  .pushsection .text.fw32_record, "ax"
  .code32
  .globl fw32_record_begin, fw32_record_end
fw32_record_begin:
  pushl %esi
  pushl %ebx
  leal 0x800(%edi), %ebx
  xorl %ecx, %ecx
1:
  movl 12(%esp,%ecx,4), %edx
  movl %edx, (%ebx,%ecx,4)
  incl %ecx
  cmpl $8, %ecx
  jne 1b
  sgdt 36(%ebx)
  movl 32(%ebx), %eax
  popl %ebx
  popl %esi
  ret
fw32_record_end:
  .code64
  .popsection
)");
extern "C" const char fw32_record_begin[], fw32_record_end[];

namespace boot::test {
namespace {

using regs = host::image_runner::registers;
constexpr u64 IMAGE_BASE = 0x60000000;
constexpr u64 LOW_PAGES = 0x5e000000;  // the firmware's descriptor table and function, below 4 GiB
constexpr u32 HANDLE = 0x11223344, SYSTEM_TABLE = 0x55667788, BLOCK = 0x7aaa000;
constexpr u64 EFER = 0xc0000080;
constexpr u64 CODE64 = 0x00af9b000000ffff;
constexpr u16 USER_CS32 = 0x23;

// Five descriptors, as a firmware's table might hold them.
constexpr u64 firmware_gdt[] = {0, 0x00cf92000000ffff, 0x00cf9a000000ffff, 0x00cf93000000ffff, 0x00cf9b000000ffff,
                                0x1111111111111111, 0x2222222222222222};

struct MixedModeImage : ::testing::Test {
  std::unique_ptr<host::image_runner> image;
  u8 *low = nullptr;

  void SetUp() override {
    host::reset_fake_processor();
    long_mode_processor();
    image = std::make_unique<host::image_runner>(BOOT_IMAGE_ELF, IMAGE_BASE);
    void *p = mmap((void *)LOW_PAGES, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p, (void *)LOW_PAGES);
    low = static_cast<u8 *>(p);
    firmware_table(0x27);
  }
  void TearDown() override {
    image.reset();
    munmap(low, 0x2000);
  }
  static void long_mode_processor() {
    host::fake().set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    host::fake().set_cpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
  }
  void firmware_table(u16 limit) {
    std::memcpy(low, firmware_gdt, sizeof firmware_gdt);
    host::fake().gdt = {limit, LOW_PAGES};
  }
  u64 at(const char *name) const { return image->address(name); }
  template <class T>
  T &var(const char *name) {
    return image->var<T>(name);
  }
  // The PE entry from 32-bit firmware, up to efi_stub_entry.
  regs enter_pe(unsigned skew = 0, regs in = {}) {
    return image->enter32(at("stub_pe_entry_32"), {HANDLE, SYSTEM_TABLE}, at("efi_stub_entry"), skew, in);
  }
  // Where the two stack arguments lay: above the return address.
  u64 arguments(unsigned skew, unsigned count) const {
    return ((image->base() - skew - 4 * (count + 1)) & ~3ull) + 4;
  }
};

// Without leaf 0x80000001, or without its long-mode bit, the PE entry
// hands the firmware EFI_UNSUPPORTED in its 32-bit form, keeps EBX and
// touches nothing: no descriptor table, no port, no word on the screen.
TEST_F(MixedModeImage, ThePeEntryRefusesAProcessorWithoutLongMode) {
  struct processor {
    const char *name;
    u32 highest_extended, edx_80000001;
  } cases[] = {
      // A processor without the leaf answers another leaf's bits there:
      // the highest extended leaf is asked first.
      {"no leaf 0x80000001", 0x80000000, 1u << 29},
      {"no long mode", 0x80000008, 0x00100800},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::reset_fake_processor();
    firmware_table(0x27);
    host::fake().set_cpuid(0x80000000, 0, {c.highest_extended, 0, 0, 0});
    host::fake().set_cpuid(0x80000001, 0, {0, 0, 0, c.edx_80000001});
    regs out = enter_pe(0, {.rbx = 0x5a5a5a5a});
    EXPECT_EQ((u32)out.rax, 0x80000003u);
    EXPECT_EQ((u32)out.rbx, 0x5a5a5a5au);
    EXPECT_EQ(out.rsp, arguments(0, 2));  // returned: the arguments are the caller's to drop
    EXPECT_EQ(host::fake().gdt.limit, 0x27);
    EXPECT_EQ(var<u8>("firmware_is_64bit"), 1);
    EXPECT_TRUE(host::fake().port_trace.empty());
  }
}

// A processor whose highest extended leaf is 0x80000001 itself has the leaf:
// with the long-mode bit there, the PE entry goes on into long mode.
TEST_F(MixedModeImage, ThePeEntryTakesLeaf80000001WhenItIsTheHighest) {
  host::fake().set_cpuid(0x80000000, 0, {0x80000001, 0, 0, 0});
  regs out = enter_pe();
  EXPECT_EQ(var<u8>("firmware_is_64bit"), 0);
  EXPECT_EQ(out.rdi, HANDLE);
  EXPECT_EQ(out.rsi, SYSTEM_TABLE);
}

// The new descriptor table is the firmware's with one 64-bit code
// descriptor appended, whose selector is the old size; it lies 16-byte
// aligned on the firmware's stack below the arguments, which arrive whole
// wherever the stack stood.
TEST_F(MixedModeImage, TheExtendedDescriptorTable) {
  struct table_case {
    u16 limit, new_limit, selector;
  } cases[] = {
      {0x27, 0x2f, 0x28},  // five descriptors: the sixth is ours
      {0x1f, 0x27, 0x20},
      {0x2c, 0x2f, 0x28},  // a limit that ends inside a descriptor: whole descriptors only
  };
  for (const auto &c : cases)
    for (unsigned skew : {0u, 4u, 8u, 12u}) {
      SCOPED_TRACE(testing::Message() << "limit " << std::hex << c.limit << ", stack skew " << skew);
      TearDown();
      SetUp();
      firmware_table(c.limit);
      regs out = enter_pe(skew);
      const cpu::descriptor_pointer gdt = host::fake().gdt;
      EXPECT_EQ(gdt.limit, c.new_limit);
      EXPECT_EQ(gdt.base % 16, 0u);
      EXPECT_LE(gdt.base + c.new_limit + 1, arguments(skew, 2));
      EXPECT_EQ(std::memcmp((const void *)gdt.base, firmware_gdt, c.selector), 0);
      EXPECT_EQ(*(const u64 *)(gdt.base + c.selector), CODE64);
      EXPECT_EQ(image->far_selector, c.selector);
      EXPECT_EQ(out.rdi, HANDLE);
      EXPECT_EQ(out.rsi, SYSTEM_TABLE);
      EXPECT_EQ(out.rdx, 0u);
    }
}

// efi_stub_entry starts in long mode on our identity map with interrupts
// off, the far pointer complete, firmware_is_64bit clear, its arguments and
// its stack pointer zero-extended (the runner leaves garbage in the upper
// halves at the switch) and the stack aligned as after a call.
TEST_F(MixedModeImage, TheStateEfiStubEntryStartsIn) {
  host::fake().cr0 = 0x80000011;  // firmware with paging on: turned off before CR3 changes
  std::vector<u64> cr0_loads;
  host::fake().paging_changed = [&] { cr0_loads.push_back(host::fake().cr0); };
  regs out = enter_pe(0, {.rbx = 0x5a5a5a5a});
  u64 tables = at("mixed_mode_page_tables");
  EXPECT_EQ(host::fake().cr3, tables + 0x5000);
  ASSERT_GE(cr0_loads.size(), 3u);
  EXPECT_EQ(cr0_loads.front() & 0x80000000, 0u);           // paging off first
  EXPECT_EQ(host::fake().cr3_writes.size(), 1u);
  EXPECT_NE(host::fake().cr0 & 0x80000000, 0u);             // and on again, in long mode
  EXPECT_NE(host::fake().cr4 & 0x20, 0u);
  EXPECT_NE(host::fake().msrs[EFER] & 0x100, 0u);
  EXPECT_FALSE(host::fake().interrupts_enabled);
  EXPECT_EQ(var<u8>("firmware_is_64bit"), 0);
  EXPECT_EQ(var<u32>("mixed_mode_far_pointer"), (u32)at("mixed_mode_thunk32"));
  EXPECT_EQ(*(const u16 *)(at("mixed_mode_far_pointer") + 4), USER_CS32);  // the code segment it came in on
  EXPECT_EQ(out.rdi, HANDLE);
  EXPECT_EQ(out.rsi, SYSTEM_TABLE);
  EXPECT_EQ(out.rdx, 0u);
  EXPECT_LT(out.rsp, 1ull << 32);
  EXPECT_EQ(out.rsp % 16, 8u);
}

// Four level-2 tables of 2 MiB pages over [0, 4 GiB), one level-3 table
// naming them and one level-4 entry naming it; nothing above 4 GiB.
TEST_F(MixedModeImage, TheIdentityMapCoversTheFirstFourGiBAndNothingMore) {
  enter_pe();
  u64 base = at("mixed_mode_page_tables");
  const u64 *level2 = (const u64 *)base, *level3 = (const u64 *)(base + 0x4000), *level4 = (const u64 *)(base + 0x5000);
  for (u64 i = 0; i < 2048; i++) ASSERT_EQ(level2[i], i << 21 | 0x83) << i;
  for (u64 i = 0; i < 512; i++) EXPECT_EQ(level3[i], i < 4 ? (base + i * 0x1000) | 0x3 : 0) << i;
  for (u64 i = 0; i < 512; i++) EXPECT_EQ(level4[i], i == 0 ? (base + 0x4000) | 0x3 : 0) << i;

  // The walk of 0xffe00000: level-4 entry 0, level-3 entry 3, the last
  // entry of the fourth level-2 table.
  u64 va = 0xffe00000;
  u64 l3 = level4[va >> 39 & 511] & ~0xfffull;
  u64 l2 = ((const u64 *)l3)[va >> 30 & 511] & ~0xfffull;
  u64 leaf = ((const u64 *)l2)[va >> 21 & 511];
  EXPECT_EQ(l2, base + 0x3000);
  EXPECT_EQ(leaf & ~0x1fffffull, va);
  EXPECT_EQ(leaf & 0x80, 0x80u);  // a 2 MiB page
}

// The 32-bit handover entry clears the uninitialised data up to the
// page-table pool (the identity map's high halves with it), keeps the pool,
// and takes the block from its third argument. Only the two descriptor-table
// pointers the thunk loads are written there: the firmware's as it was at
// entry, and ours.
TEST_F(MixedModeImage, TheHandoverEntryClearsTheDataAndTakesTheBlock) {
  u64 from = at("boot_stack_bottom"), pool = at("pgtable_pool_area");
  std::memset((void *)from, 0xaf, pool - from);
  std::memset((void *)pool, 0x5c, 0x1000);
  regs out = image->enter32(at("stub_handover_entry_32"), {HANDLE, SYSTEM_TABLE, BLOCK}, at("efi_stub_entry"));
  EXPECT_EQ(out.rdi, HANDLE);
  EXPECT_EQ(out.rsi, SYSTEM_TABLE);
  EXPECT_EQ(out.rdx, BLOCK);
  u64 tables = at("mixed_mode_page_tables"), pointers = at("firmware_gdt_pointer");
  ASSERT_EQ(at("extended_gdt_pointer"), pointers + 8);
  for (u64 a = from; a < pool; a += 4) {
    if ((a < tables || a >= tables + 0x6000) && (a < pointers || a >= pointers + 16)) {
      ASSERT_EQ(*(const u32 *)a, 0u) << std::hex << a;
    }
  }
  for (u64 i = 0; i < 0x6000 / 8; i++) ASSERT_EQ(((const u32 *)tables)[2 * i + 1], 0u) << i;
  EXPECT_EQ(*(const u8 *)pool, 0x5c);

  u16 limit;
  u32 base;
  std::memcpy(&limit, (const void *)pointers, 2);
  std::memcpy(&base, (const void *)(pointers + 2), 4);
  EXPECT_EQ(limit, 0x27);
  EXPECT_EQ(base, LOW_PAGES);
  std::memcpy(&limit, (const void *)(pointers + 8), 2);
  std::memcpy(&base, (const void *)(pointers + 10), 4);
  EXPECT_EQ(limit, host::fake().gdt.limit);
  EXPECT_EQ(base, host::fake().gdt.base);
  EXPECT_EQ(limit, 0x2f);
}

// One call through the thunk: the function finds the low halves of the
// eight arguments in order and runs on the firmware's own descriptor table
// (an Exit leaves it in force), its 32-bit status comes back in EAX, the
// processor leaves long mode for the call and enters it again, and RBX,
// RBP, R12 to R15 and the stack pointer are as they were (the runner, like
// the processor, loses R8 to R15 on the way through legacy protected mode).
TEST_F(MixedModeImage, ACallIntoThirtyTwoBitCodeAndBack) {
  enter_pe();  // completes the far pointer
  const cpu::descriptor_pointer extended = host::fake().gdt;
  u8 *function = low + 0x1000;
  std::memcpy(function, fw32_record_begin, fw32_record_end - fw32_record_begin);
  u32 *record = (u32 *)(function + 0x800);
  record[8] = 0x80000005;
  std::vector<u64> efer_writes, cr0_loads;
  host::fake().msr_written = [&](u32 msr, u64 value) {
    if (msr == EFER) efer_writes.push_back(value & 0x100);
  };
  host::fake().paging_changed = [&] { cr0_loads.push_back(host::fake().cr0 & 0x80000000); };

  constexpr u64 HIGH = 0xafafafaf00000000;
  regs in{};
  in.rdi = (u64)function;
  in.rsi = HIGH | 1, in.rdx = HIGH | 2, in.rcx = HIGH | 3, in.r8 = HIGH | 4, in.r9 = HIGH | 5;
  in.rbx = 0x1111111111111111, in.rbp = 0x2222222222222222;
  in.r12 = 0x1212121212121212, in.r13 = 0x1313131313131313, in.r14 = 0x1414141414141414, in.r15 = 0x1515151515151515;
  regs out = image->call64_with(at("mixed_mode_call"), in, {HIGH | 6, HIGH | 7, HIGH | 8});

  for (u32 i = 0; i < 8; i++) EXPECT_EQ(record[i], i + 1) << i;
  u16 limit_seen;
  u32 base_seen;
  std::memcpy(&limit_seen, function + 0x800 + 36, 2);
  std::memcpy(&base_seen, function + 0x800 + 38, 4);
  EXPECT_EQ(limit_seen, 0x27);
  EXPECT_EQ(base_seen, LOW_PAGES);
  EXPECT_EQ(host::fake().gdt.limit, extended.limit);  // and ours again for the way back
  EXPECT_EQ(host::fake().gdt.base, extended.base);
  EXPECT_EQ((u32)out.rax, 0x80000005u);
  EXPECT_EQ(efer_writes, (std::vector<u64>{0, 0x100}));
  EXPECT_EQ(cr0_loads, (std::vector<u64>{0, 0x80000000}));
  EXPECT_FALSE(host::fake().interrupts_enabled);
  EXPECT_EQ(out.rbx, in.rbx);
  EXPECT_EQ(out.rbp, in.rbp);
  EXPECT_EQ(out.r12, in.r12);
  EXPECT_EQ(out.r13, in.r13);
  EXPECT_EQ(out.r14, in.r14);
  EXPECT_EQ(out.r15, in.r15);
  EXPECT_EQ(out.rsp, image->base() - 32);  // past the return address, at the stack arguments: as before the call
}

}  // namespace
}  // namespace boot::test
