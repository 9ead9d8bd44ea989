// The boot image's own confidential-guest code, byte for byte as it boots,
// run by the image runner on the simulated SEV platform: the 32-bit entry's
// routines, every termination reason, and the set-up's state across the
// image's copy of itself.
#include <sys/mman.h>

#include <functional>
#include <map>

#include "cpu/image_runner.h"
#include "decompressor/ident_map.h"
#include "sev_guest.h"

namespace boot::test {
namespace {

using regs = host::image_runner::registers;
constexpr u64 IMAGE_BASE = 0x60000000, COPY_BASE = 0x61000000;
constexpr u64 CBIT51 = 1ull << 51;

struct SevImage : SevGuest {
  std::unique_ptr<host::image_runner> image;
  void SetUp() override {
    SevGuest::SetUp();
    image = std::make_unique<host::image_runner>(BOOT_IMAGE_ELF, IMAGE_BASE);
  }
  void TearDown() override {
    SevGuest::TearDown();  // the platform first: it may still hold image words
    image.reset();
  }
  u64 at(const char *name) const { return image->address(name); }
  // A CPUID instruction for a #VC to interrupt: the handler returns past it.
  u64 cpuid_site() {
    u64 site = mem.alloc(16);
    *reinterpret_cast<u16 *>(site) = 0xa20f;
    return site;
  }
};

// Registers that entry32 keeps its state in must come back unchanged.
void expect_kept(const regs &in, const regs &out) {
  EXPECT_EQ(out.rbx & 0xffffffff, in.rbx);
  EXPECT_EQ(out.rsi & 0xffffffff, in.rsi);
  EXPECT_EQ(out.rdi & 0xffffffff, in.rdi);
  EXPECT_EQ(out.rbp & 0xffffffff, in.rbp);
}

constexpr regs kept_in = {0, 0x11111111, 0, 0, 0x22222222, 0x33333333, 0x44444444};

TEST_F(SevImage, EncryptionBitPosition) {
  struct position_case {
    const char *name;
    u32 ext_max, sev_eax, ebx;
    u64 status;
    u32 position;
  };
  const position_case cases[] = {
      {"no leaf 0x8000001f", 0x8000001e, 0x2, 51, 1, 0},
      {"SEV not reported", 0x80000021, 0x1, 51, 1, 0},
      {"SEV not active", 0x80000021, 0x2, 51, 0, 0},
      {"bit 51", 0x8000001f, 0x2, 0x3c0 | 51, 1, 51},
      {"bit 47", 0x80000021, 0x1b, 47, 7, 47},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::reset_fake_processor();
    host::fake().set_cpuid(0x80000000, 0, {c.ext_max, 0, 0, 0});
    host::fake().set_cpuid(0x8000001f, 0, {c.sev_eax, c.ebx, 0, 0});
    host::fake().msrs[MSR_SEV_STATUS] = c.status;
    regs out = image->call32(at("cbit_position32"), kept_in);
    EXPECT_EQ(static_cast<u32>(out.rax), c.position);
    expect_kept(kept_in, out);
  }
}

// In an SEV-ES guest every CPUID of the 32-bit entry raises #VC, and the
// 32-bit handler asks the hypervisor one register at a time.
TEST_F(SevImage, TheThirtyTwoBitHandlerAnswersCpuidInAnSevEsGuest) {
  auto &p = platform({.es = true, .cbit = 47});
  image->vc32_handler = at("vc_handler32");
  regs out = image->call32(at("cbit_position32"), kept_in);
  EXPECT_EQ(static_cast<u32>(out.rax), 47u);
  expect_kept(kept_in, out);
  std::vector<u64> expected;
  for (u64 leaf : {0x80000000ull, 0x8000001full})
    for (u64 reg = 0; reg < 4; reg++) expected.push_back(0x004 | reg << 30 | leaf << 32);
  EXPECT_EQ(p.msr_requests(), expected);
}

TEST_F(SevImage, OneRegisterThroughTheMsr) {
  auto &p = platform({.es = true});
  p.set_cpuid(7, 0, {1, 2, 3, 4});
  struct answer {
    const char *name;
    std::function<u64(u64)> rewrite;
    u32 result, value;
  };
  const answer cases[] = {
      {"as given", nullptr, 0, 3},
      {"another code", [](u64 a) { return (a & ~0xfffull) | 0x007; }, 0xffffffff, 0},
      {"bits 29:12 set", [](u64 a) { return a | 0x1000; }, 0xffffffff, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    p.faults.msr_answer = c.rewrite ? [&](u64, u64 a) { return c.rewrite(a); } : std::function<u64(u64, u64)>{};
    regs out = image->call32(at("ghcb_msr_cpuid32"), {.rax = 2, .rbx = 0x5555, .rdx = 7});
    EXPECT_EQ(static_cast<u32>(out.rax), c.result);
    if (!c.result) { EXPECT_EQ(static_cast<u32>(out.rdx), c.value); }
    EXPECT_EQ(out.rbx, 0x5555u);
    EXPECT_EQ(p.msr_requests().back(), 0x004 | 2ull << 30 | 7ull << 32);
  }
}

TEST_F(SevImage, TheThirtyTwoBitHandlerEndsTheGuestOnWhatItCannotServe) {
  struct failure {
    const char *name;
    u32 exit_code, leaf;
    std::function<void(host::cc::sev_platform &)> arrange;
  };
  const failure cases[] = {
      {"not a CPUID exit", 0x7b, 0x8000001f, [](auto &) {}},
      {"a failed answer", 0x72, 0x8000001f, [](auto &p) { p.faults.msr_answer = [](u64, u64 a) { return a + 1; }; }},
      {"leaf 0x80000000 too low", 0x72, 0x80000000,
       [](auto &p) { p.set_cpuid(0x80000000, 0, {0x8000001e, 0, 0, 0}); }},
      {"leaf 0x8000001f without SEV", 0x72, 0x8000001f, [](auto &p) { p.set_cpuid(0x8000001f, 0, {0x1, 51, 0, 0}); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &p = platform({.es = true});
    c.arrange(p);
    auto ended = termination_of(
        [&] { u64 site = cpuid_site();
      image->exception32(at("vc_handler32"), c.exit_code, site, site + 2, {.rax = c.leaf, .rcx = 0}); });
    EXPECT_EQ(ended, (std::pair<u32, u32>{0, 0}));
  }
  // A hypervisor that lets the guest go on finds it halted.
  auto &p = platform({.es = true});
  p.faults.ignore_termination = true;
  u64 site = cpuid_site();
  EXPECT_THROW(image->exception32(at("vc_handler32"), 0x29, site, site + 2), host::halted);
}

// The four answers replace EAX to EDX; the lowest answers the sanity test
// lets through pass too.
TEST_F(SevImage, TheHandlerReturnsPastCpuidWithTheAnswer) {
  struct answered {
    u32 leaf;
    cpu::cpuid_result r;
  };
  for (auto c : {answered{0x8000001f, {0x1b, 0x12f, 0x5, 0x6}}, answered{0x8000001f, {0x2, 0x33, 0, 0}},
                 answered{0x80000000, {0x8000001f, 1, 2, 3}}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << " eax " << c.r.eax);
    auto &p = platform({.es = true});
    p.set_cpuid(c.leaf, 0, c.r);
    u64 site = cpuid_site();
    regs out = image->exception32(at("vc_handler32"), 0x72, site, site + 2,
                                  {.rax = c.leaf, .rbx = 9, .rcx = 0, .rsi = 0x77});
    EXPECT_EQ(static_cast<u32>(out.rax), c.r.eax);
    EXPECT_EQ(static_cast<u32>(out.rbx), c.r.ebx);
    EXPECT_EQ(static_cast<u32>(out.rcx), c.r.ecx);
    EXPECT_EQ(static_cast<u32>(out.rdx), c.r.edx);
    EXPECT_EQ(out.rsi, 0x77u);
  }
}

// The 32-bit proof of the encryption bit: with paging off it writes a word,
// with paging on through entry32's map it must read it back.
TEST_F(SevImage, TheThirtyTwoBitProofOfTheEncryptionBit) {
  struct proof {
    const char *name;
    u64 leaf_bit;
    bool halts;
  };
  std::vector<u64> pool(8 * 512 + 512);
  for (auto c : {proof{"the map carries the bit", CBIT51, false}, proof{"it does not", 0, true}}) {
    SCOPED_TRACE(c.name);
    auto &p = platform({.es = true});
    image->var<u64>("sev_status_value") = 1;
    std::fill(pool.begin(), pool.end(), 0);
    pgt_pool = {(reinterpret_cast<u64>(pool.data()) + 0xfff) & ~0xfffull, 8 * 0x1000, 0};
    ident_map_config = {};
    ident_map_config.alloc_page = pgt_pool_take;
    ident_map_config.alloc_context = &pgt_pool;
    ident_map_config.table_flags = 0x63 | CBIT51;
    ident_map_config.leaf_flags = 0x1e3 | c.leaf_bit;
    physical_address_mask = 0x000fffffffffffffull & ~CBIT51;
    auto *top = static_cast<u64 *>(pgt_pool_take(&pgt_pool));
    u64 probe = at("cbit_probe_word");
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_config, top, probe & ~0x1fffffull, (probe | 0x1fffff) + 1), 0);
    host::fake().cr3 = reinterpret_cast<u64>(top);
    host::fake().cr0 = 0x11;  // paging off, as entry32 runs
    host::fake().cr4 = 0x20;
    p.watch_encryption(probe);
    host::fake().rdrand_script = {std::nullopt, 0x89abcdef, std::nullopt, 0x01234567};
    bool halted = false;
    try {
      regs out = image->call32(at("cbit_verify32"), kept_in);
      expect_kept(kept_in, out);
    } catch (const host::halted &) {
      halted = true;
    }
    EXPECT_EQ(halted, c.halts);
    EXPECT_EQ(host::fake().rdrand_calls, 4u);
    EXPECT_EQ(host::fake().cr0, c.halts ? 0x80000001u : 0x11u);
    if (!c.halts) { EXPECT_EQ(image->var<u64>("cbit_probe_word"), 0x0123456789abcdefull); }
  }
}

TEST_F(SevImage, NothingToProveWithoutSev) {
  image->var<u64>("sev_status_value") = 0;
  regs out = image->call32(at("cbit_verify32"), kept_in);
  expect_kept(kept_in, out);
  EXPECT_EQ(host::fake().rdrand_calls, 0u);
  EXPECT_EQ(host::fake().cr0, 0x80000011u);
}

// Everything the set-up writes must reach the copy that the image makes of
// itself before it clears its uninitialised data: there, an SNP guest's
// CPUID answers come from the validated table, not from the hypervisor.
TEST_F(SevImage, TheSetUpSurvivesTheImagesCopyOfItself) {
  auto &p = platform(snp(2));
  u64 caa = page();
  p.use_svsm(caa);
  cc::cc_blob_fields f;
  f.cpuid_table_addr = table({{0, 0, 0, 0, 0xd, 0, 0, 0},
                              {0x40000000, 0, 0, 0, 0x40000010, 0, 0, 0},
                              {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0},
                              {0x8000001f, 0, 0, 0, 0x1b, 51, 0, 0},
                              {0x80000008, 0, 0, 0, 0x3030, 0x1234, 0, 0}});
  f.secrets_page_addr = put(cc::secrets_page_bytes({1, caa, 2}), 0x1000);
  u64 b = blob(f);
  blob_in_setup_data(b);

  image->call64(at("cc_guest_setup"), {reinterpret_cast<u64>(bp)});
  EXPECT_EQ(bp->cc_blob_address, b);

  // The copy as the 64-bit entry makes it, and the clearing of its
  // uninitialised data as the continuation does.
  u64 copy_bytes = image->offset("image_copy_bytes"), pool = image->offset("pgtable_pool_offset");
  u64 copy_size = (pool + 0xfff) & ~0xfffull;
  ASSERT_EQ(mmap(reinterpret_cast<void *>(COPY_BASE), copy_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
            reinterpret_cast<void *>(COPY_BASE));
  struct unmap {
    u64 size;
    ~unmap() { munmap(reinterpret_cast<void *>(COPY_BASE), size); }
  } unmap_copy{copy_size};
  std::memmove(reinterpret_cast<void *>(COPY_BASE), reinterpret_cast<void *>(IMAGE_BASE), copy_bytes);
  std::memset(reinterpret_cast<void *>(COPY_BASE + copy_bytes), 0, pool - copy_bytes);

  EXPECT_EQ(image->var<u64>("sev_status_value", COPY_BASE), 7u);
  EXPECT_EQ(image->var<u64>("encryption_mask", COPY_BASE), CBIT51);
  EXPECT_EQ(image->var<u16>("ghcb_protocol_version", COPY_BASE), 2u);
  EXPECT_EQ(image->var<u8>("snp_vmpl", COPY_BASE), 2u);
  EXPECT_EQ(image->var<u64>("svsm_caa_pa", COPY_BASE), caa);
  EXPECT_EQ(image->var<u8>("touch_validated_pages", COPY_BASE), 1u);
  EXPECT_EQ(image->var<u64>("cc_blob_pa", COPY_BASE), b);
  EXPECT_EQ(image->var<u32>("cpuid_std_max", COPY_BASE), 0xdu);
  EXPECT_EQ(image->var<u32>("cpuid_hyp_max", COPY_BASE), 0x40000010u);
  EXPECT_EQ(image->var<u32>("cpuid_ext_max", COPY_BASE), 0x80000021u);

  auto lookup = [&](u32 leaf) {
    auto *req = reinterpret_cast<cpuid_request *>(mem.alloc(sizeof(cpuid_request)));
    *req = {leaf, 0, 0, 0, 0, 0};
    u64 rc = image->call64(COPY_BASE + image->offset("boot::snp_cpuid_page_lookup"),
                           {COPY_BASE + image->offset("boot::cpuid_query_or_terminate"), 0, reinterpret_cast<u64>(req)});
    EXPECT_EQ(static_cast<int>(rc), 0);
    return std::vector<u32>{req->eax, req->ebx, req->ecx, req->edx};
  };
  size_t asked = p.msr_requests().size();
  EXPECT_EQ(lookup(0x80000008), (std::vector<u32>{0x3030, 0x1234, 0, 0}));
  EXPECT_EQ(lookup(0x8000001f), (std::vector<u32>{0x1b | 1u << 28, 51, 0, 0}));
  EXPECT_EQ(p.msr_requests().size(), asked);  // the hypervisor was not asked

  // Memory acceptance asks whether this is an SNP guest: with the VMPL
  // known from the set-up, the calling-area MSR, which the copy's #VC
  // handler does not serve, is not read even when CPUID reports an SVSM.
  p.set_cpuid(0x8000001f, 0, {0x1b | 1u << 28, 51, 0, 0});
  host::fake().msrs[MSR_SVSM_CAA] = caa + 0x10000;
  EXPECT_EQ(image->call64(COPY_BASE + image->offset("boot::snp_guest_detected")) & 0xff, 1u);
  EXPECT_EQ(image->var<u8>("snp_vmpl", COPY_BASE), 2u);
  EXPECT_EQ(image->var<u64>("svsm_caa_pa", COPY_BASE), caa);
}

// Every reason of the termination table, each driven through the image's
// own code on the simulated platform.
TEST_F(SevImage, EveryTerminationReason) {
  using driver = std::function<void(SevImage &)>;
  auto setup_with = [](cc::sev_config config, std::function<void(cc::cc_blob_fields &, SevImage &)> make) {
    return [config, make](SevImage &t) {
      t.platform(config);
      cc::cc_blob_fields f;
      f.cpuid_table_addr = t.table(t.sev_table());
      make(f, t);
      t.blob_in_setup_data(t.blob(f));
      t.image->call64(t.at("cc_guest_setup"), {reinterpret_cast<u64>(t.bp)});
    };
  };
  auto secrets = [&](cc::secrets_fields s, u32 size = 0x1000, u64 hv_features = 0x21) {
    auto config = snp(2);
    config.hv_features = hv_features;
    return setup_with(config, [s, size](cc::cc_blob_fields &f, SevImage &t) {
      f.secrets_page_addr = t.put(cc::secrets_page_bytes(s), 0x1000);
      f.secrets_page_size = size;
    });
  };
  auto snp_guest = [](SevImage &t) {
    t.platform(snp());
    t.image->var<u64>("sev_status_value") = t.hv->sev_status();
  };
  const u64 caa = 0x52080000;
  // The reason each driver must end the guest with, as the table of reasons
  // gives it; the code's table must agree row by row.
  struct expected {
    u32 set, code;
    driver run;
  };
  const std::map<terminate_for, expected> drivers = {
      {terminate_for::unhandled_vc,
       {0, 0,
        [](SevImage &t) {
          t.platform({.es = true});
          u64 site = t.cpuid_site();
          t.image->exception32(t.at("vc_handler32"), 0x7b, site, site + 2);
        }}},
      {terminate_for::protocol_negotiation, {0, 1, setup_with({.es = true, .min_version = 3}, [](auto &, auto &) {})}},
      {terminate_for::snp_requirements, {0, 2, setup_with(snp(), [](auto &f, auto &) { f.signature = 0; })}},
      {terminate_for::ghcb_registration,
       {1, 0,
        [](SevImage &t) {
          t.platform(snp());
          t.hv->faults.msr_answer = [](u64, u64 a) { return a ^ 0x1000; };
          t.image->call64(t.at("boot::ghcb_msr_register"), {t.page()});
        }}},
      {terminate_for::page_state_change,
       {1, 1,
        [&](SevImage &t) {
          snp_guest(t);
          t.hv->faults.msr_answer = [](u64, u64 a) { return a | 1ull << 32; };
          t.image->call64(t.at("boot::snp_make_page_private"), {t.page()});
        }}},
      {terminate_for::page_validation,
       {1, 2,
        [&](SevImage &t) {
          snp_guest(t);
          u64 pg = t.page();
          t.image->call64(t.at("boot::snp_pvalidate_4k"), {pg, pg, 1, 0, 0});  // validated already: no change
        }}},
      {terminate_for::no_multiple_vmpls, {1, 3, secrets({1, caa, 2}, 0x1000, 0x1)}},
      {terminate_for::cpuid_table,
       {1, 4, setup_with(snp(), [](auto &f, auto &t) { f.cpuid_table_addr = t.table(t.sev_table(), 65); })}},
      {terminate_for::cpuid_hypervisor,
       {1, 5,
        [](SevImage &t) {
          t.platform({.es = true});
          t.hv->faults.msr_answer = [](u64, u64 a) { return a & ~0xfffull; };
          auto *req = reinterpret_cast<cpuid_request *>(t.mem.alloc(sizeof(cpuid_request)));
          *req = {1, 0, 0, 0, 0, 0};
          t.image->call64(t.at("boot::cpuid_query_or_terminate"), {0, reinterpret_cast<u64>(req)});
        }}},
      {terminate_for::secrets_page, {1, 6, secrets({1, caa, 2}, 0x1001)}},
      {terminate_for::no_svsm, {1, 7, secrets({0, caa, 2})}},
      {terminate_for::secrets_vmpl_zero, {1, 8, secrets({1, caa, 0})}},
      {terminate_for::svsm_area_unaligned, {1, 9, secrets({1, caa | 0x800, 2})}},
  };
  unsigned index = 0;
  for (const termination_reason &row : termination_table) {
    auto reason = static_cast<terminate_for>(index++);
    SCOPED_TRACE(row.cause);
    ASSERT_TRUE(drivers.count(reason)) << "no driver for this reason";
    const expected &e = drivers.at(reason);
    EXPECT_EQ((std::pair<u32, u32>{row.set, row.code}), (std::pair<u32, u32>{e.set, e.code}));
    fresh_guest();
    image.reset();  // fresh data
    image = std::make_unique<host::image_runner>(BOOT_IMAGE_ELF, IMAGE_BASE);
    auto ended = termination_of([&] { e.run(*this); });
    EXPECT_EQ(ended, (std::pair<u32, u32>{e.set, e.code}));
  }
  EXPECT_EQ(drivers.size(), index);
}

}  // namespace
}  // namespace boot::test
