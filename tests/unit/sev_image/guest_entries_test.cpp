// The image's own #VC entries, byte for byte as they boot, run by the image
// runner on the simulated SEV platform: the entry stubs lay out the frame
// the handlers read and write, and IRETQ resumes after the emulated
// instruction with the answer in the interrupted registers.
#include <cstring>
#include <memory>

#include "cc/ghcb_layout.h"
#include "cc/tdx_module.h"
#include "cpu/image_runner.h"
#include "sev_guest.h"

namespace boot::test {
namespace {

using regs = host::image_runner::registers;
constexpr u64 IMAGE_BASE = 0x60000000;

struct VcImage : SevGuest {
  std::unique_ptr<host::image_runner> image;
  void SetUp() override {
    SevGuest::SetUp();
    image = std::make_unique<host::image_runner>(BOOT_IMAGE_ELF, IMAGE_BASE);
  }
  void TearDown() override {
    SevGuest::TearDown();
    image.reset();
  }
  u64 at(const char *name) const { return image->address(name); }
  // The interrupted instruction, in memory of its own.
  u64 site(const std::vector<u8> &bytes) {
    u64 s = mem.alloc(32);
    std::memcpy(reinterpret_cast<void *>(s), bytes.data(), bytes.size());
    return s;
  }
};

TEST_F(VcImage, TheEarlyEntryAnswersCpuidOneRegisterAtATime) {
  auto &p = platform({.es = true});
  p.set_cpuid(1, 0, {0x806f8, 0x800, 0x7ffafbff, 0x178bfbff});
  u64 s = site({0x0f, 0xa2});
  regs in{};
  in.rax = 1;
  in.rbx = 0xb0b0;
  in.r12 = 0x1212;
  regs out = image->exception64(at("vc_stub_early"), cc::EXIT_CPUID, s, s + 2, in);
  EXPECT_EQ(out.rax, 0x806f8u);
  EXPECT_EQ(out.rbx, 0x800u);
  EXPECT_EQ(out.rcx, 0x7ffafbffu);
  EXPECT_EQ(out.rdx, 0x178bfbffu);
  EXPECT_EQ(out.r12, 0x1212u);
  EXPECT_EQ(p.msr_requests().size(), 4u);
}

// With the GHCB page in place (its set-up's page-table work is tested on the
// host), IN AL, DX goes through the page and only AL changes.
TEST_F(VcImage, TheMainEntryEmulatesPortInputThroughTheGhcbPage) {
  auto &p = platform({.es = true});
  image->var<u64>("sev_status_value") = p.sev_status();
  image->var<u16>("ghcb_protocol_version") = 2;
  image->call64(at("boot::insn_tables_bind"));
  image->var<u64>("boot_ghcb") = at("boot_ghcb_page");
  host::fake().port_in = [](u16 port, u8) { return port == 0x3fd ? 0x55u : 0u; };
  u64 s = site({0xec});
  regs in{};
  in.rax = ~0ull;
  in.rdx = 0x3fd;
  in.rbx = 0xb0b0;
  regs out = image->exception64(at("vc_stub_main"), cc::EXIT_IOIO, s, s + 1, in);
  EXPECT_EQ(out.rax, 0xffffffffffffff55u);
  EXPECT_EQ(out.rdx, 0x3fdu);
  EXPECT_EQ(out.rbx, 0xb0b0u);
  EXPECT_EQ(host::fake().port_trace, (std::vector<host::port_access>{{host::port_access::in, 1, 0x3fd, 0x55}}));
  ASSERT_EQ(p.log.size(), 1u);
  EXPECT_EQ(p.log[0].value, cc::EXIT_IOIO);
  EXPECT_EQ(p.log[0].detail, 0x3fdu << 16 | 0x211);
}

// Each entry calls its handler as compiled code expects to be called: the
// stack 16-byte aligned at the call, so 8 below that on the handler's first
// instruction. (Nothing the handlers do today needs more than 8 bytes; a
// local of 16-byte alignment would be misplaced without it.)
TEST_F(VcImage, TheEntriesCallTheirHandlersOnAnAlignedStack) {
  auto &p = platform({.es = true});
  p.set_cpuid(1, 0, {0x806f8, 0x800, 0x7ffafbff, 0x178bfbff});
  image->var<u64>("sev_status_value") = p.sev_status();
  image->var<u16>("ghcb_protocol_version") = 2;
  image->call64(at("boot::insn_tables_bind"));
  image->var<u64>("boot_ghcb") = at("boot_ghcb_page");
  for (auto [stub, handler] : {std::pair{"vc_stub_early", "vc_early_cpuid_handler"},
                               std::pair{"vc_stub_main", "vc_boot_handler"}}) {
    SCOPED_TRACE(stub);
    u64 s = site({0x0f, 0xa2});
    regs in{};
    in.rax = 1;
    image->watch = at(handler);
    regs out = image->exception64(at(stub), cc::EXIT_CPUID, s, s + 2, in);
    EXPECT_EQ(out.rax, 0x806f8u);
    ASSERT_NE(image->watched_rsp, 0u) << "the handler ran";
    EXPECT_EQ(image->watched_rsp % 16, 8u);
  }
}

// The image's hypercall passes the whole block and takes the whole answer
// back; none of the hypervisor's values stays in a register, and the
// caller's callee-saved registers and RSI come back as they were.
TEST_F(VcImage, TheHypercallLeavesNoHypervisorValueInARegister) {
  cc::tdx_module tdx;
  // Every register its own value both ways, so that a slot mixed up on
  // either side shows.
  tdx_regs seen{};
  tdx.faults.vmm = [&](tdx_regs &r) {
    seen = r;
    u64 *field = &r.rcx;
    for (u64 i = 0; i < sizeof r / 8; i++) field[i] = 0xa00 + i;
    r.r10 = 0, r.r11 = 0x5a;  // the answer
  };
  u64 block = mem.alloc(sizeof(tdx_regs), 8);
  auto *b = reinterpret_cast<tdx_regs *>(block);
  u64 *field = &b->rcx;
  for (u64 i = 0; i < sizeof *b / 8; i++) field[i] = 0x100 + i;
  b->rcx = 0xffcc, b->r10 = 0, b->r11 = 30, b->r12 = 1, b->r13 = 0, b->r14 = 0x60;
  const tdx_regs passed = *b;
  regs in{};
  in.rdi = 0;  // the leaf
  in.rsi = block;
  in.rbx = 0x1b, in.rbp = 0x1b9, in.r12 = 0x12, in.r13 = 0x13, in.r14 = 0x14, in.r15 = 0x15;
  regs out = image->call64_with(at("tdx_tdcall_vmcall"), in);
  EXPECT_EQ(out.rax, 0u) << "the TDCALL status";
  // What the VMM saw after serving the port read in R10 and R11 (0 is
  // success); RCX it never sees.
  EXPECT_EQ(seen.r10, 0u);
  tdx_regs shared = passed;
  shared.rcx = 0, shared.r10 = seen.r10, shared.r11 = seen.r11;
  EXPECT_EQ(std::memcmp(&seen, &shared, sizeof seen), 0) << "the VMM got the block's registers";
  tdx_regs answer{};
  field = &answer.rcx;
  for (u64 i = 0; i < sizeof answer / 8; i++) field[i] = 0xa00 + i;
  answer.rcx = 0xffcc, answer.r10 = 0, answer.r11 = 0x5a;
  EXPECT_EQ(std::memcmp(b, &answer, sizeof answer), 0) << "the answer in the block, slot by slot";
  for (u64 r : {out.rcx, out.rdx, out.r8, out.r9, out.r10, out.r11, out.rdi}) EXPECT_EQ(r, 0u);
  EXPECT_EQ(out.rsi, block);
  EXPECT_EQ(out.rbx, 0x1bu);
  EXPECT_EQ(out.rbp, 0x1b9u);
  EXPECT_EQ(out.r12, 0x12u);
  EXPECT_EQ(out.r13, 0x13u);
  EXPECT_EQ(out.r14, 0x14u);
  EXPECT_EQ(out.r15, 0x15u);
  ASSERT_EQ(tdx.hypercalls().size(), 1u);
  EXPECT_EQ(tdx.hypercalls()[0].r14, 0x60u);
}

}  // namespace
}  // namespace boot::test
