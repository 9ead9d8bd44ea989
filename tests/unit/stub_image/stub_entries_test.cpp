// The stub's 64-bit entries as they boot: what efi_stub_entry receives from
// the PE entry (the firmware's convention) and from the 64-bit handover
// entry (the boot protocol's), the stack alignment it is called with, and
// the uninitialised data the handover entry clears.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cpu/fake_processor.h"
#include "cpu/image_runner.h"

namespace boot::test {
namespace {

using regs = host::image_runner::registers;
constexpr u64 IMAGE_BASE = 0x60000000;
constexpr u64 HANDLE = 0x7e5a1000, SYSTEM_TABLE = 0x7e5b2000, BLOCK = 0x7e5c3000;

struct StubEntries : ::testing::Test {
  std::unique_ptr<host::image_runner> image;

  void SetUp() override {
    host::reset_fake_processor();
    image = std::make_unique<host::image_runner>(BOOT_IMAGE_ELF, IMAGE_BASE);
    // efi_stub_entry, in this copy of the image only, keeps the stack
    // pointer it was called with in R15 and jumps to the runner's return
    // address (kept just below the image, where the runner's stack begins):
    // the run ends there with efi_stub_entry's arguments in their registers.
    const u64 runner_return_slot = IMAGE_BASE - 8;
    u8 stop[15] = {0x49, 0x89, 0xe7, 0x48, 0xb8};  // mov %rsp,%r15; movabs $slot,%rax
    std::memcpy(stop + 5, &runner_return_slot, 8);
    stop[13] = 0xff, stop[14] = 0x20;  // jmp *(%rax)
    std::memcpy(reinterpret_cast<void *>(at("efi_stub_entry")), stop, sizeof stop);
    // The uninitialised data as a loader may leave it, and the page-table
    // pool after it.
    std::memset(bss(), 0xaf, pool() - at("boot_stack_bottom"));
    std::memset(reinterpret_cast<void *>(pool()), 0x5c, 0x1000);
  }
  void TearDown() override { image.reset(); }
  u64 at(const char *name) const { return image->address(name); }
  u8 *bss() const { return reinterpret_cast<u8 *>(at("boot_stack_bottom")); }
  u64 pool() const { return at("pgtable_pool_area"); }
  bool bss_cleared() const {
    u64 bytes = pool() - at("boot_stack_bottom");
    for (u64 i = 0; i < bytes; i++)
      if (bss()[i]) return false;
    return true;
  }
};

// Firmware calls the PE entry with the handle in RCX and the system table in
// RDX; efi_stub_entry gets them in RDI and RSI, no block, and a stack
// aligned as after a call. The firmware's loader zeroed the data already.
TEST_F(StubEntries, ThePeEntryPassesTheFirmwaresArgumentsAndNoBlock) {
  regs in{};
  in.rcx = HANDLE;
  in.rdx = SYSTEM_TABLE;
  in.rdi = in.rsi = 0x5555;
  regs out = image->call64_with(at("stub_pe_entry"), in);
  EXPECT_EQ(out.rdi, HANDLE);
  EXPECT_EQ(out.rsi, SYSTEM_TABLE);
  EXPECT_EQ(out.rdx, 0u);
  EXPECT_EQ(out.r15 % 16, 8u);
}

// A loader calls the 64-bit handover entry with handle, system table and
// block in RDI, RSI and RDX; the entry clears the uninitialised data up to
// the page-table pool and hands all three on unchanged.
TEST_F(StubEntries, TheHandoverEntryClearsTheDataAndHandsItsArgumentsOn) {
  regs in{};
  in.rdi = HANDLE;
  in.rsi = SYSTEM_TABLE;
  in.rdx = BLOCK;
  regs out = image->call64_with(at("stub_handover_jump64"), in);
  EXPECT_EQ(out.rdi, HANDLE);
  EXPECT_EQ(out.rsi, SYSTEM_TABLE);
  EXPECT_EQ(out.rdx, BLOCK);
  EXPECT_EQ(out.r15 % 16, 8u);
  EXPECT_TRUE(bss_cleared());
  EXPECT_EQ(*reinterpret_cast<const u8 *>(pool()), 0x5c);
}

}  // namespace
}  // namespace boot::test
