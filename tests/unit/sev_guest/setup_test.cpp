// SEV guest set-up on the simulated platform: what it finds, what it checks,
// what it records for the rest of the boot and the kernel, and how it ends a
// guest whose platform does not hold up.
#include <functional>

#include "decompressor/ident_map.h"
#include "lib/low_memory.h"
#include "page_table_pool.h"
#include "sev_guest.h"

namespace boot::test {
namespace {

using reason = std::optional<std::pair<u32, u32>>;
constexpr reason ends(u32 set, u32 code) { return std::pair{set, code}; }

constexpr u64 CBIT51 = 1ull << 51;
// Memory far above 4 GiB, and above where the sanitizer build keeps its
// shadow.
constexpr u64 HIGH_MEMORY = 0x100080000000ull;

// The first case has the SEV bit set, but in a leaf past the highest one reported, so it does not
// count; 0x19 is 0x1b without bit 1, the SEV bit. The status MSR says 7 in both cases and must not
// be believed.
TEST_F(SevGuest, WithoutSevOnlyTheBlockFieldIsCleared) {
  struct no_sev {
    const char *name;
    u32 ext_max, sev_eax;
  };
  for (auto c : {no_sev{"no leaf 0x8000001f", 0x8000001e, 0x1b}, no_sev{"SEV bit clear", 0x80000021, 0x19}}) {
    SCOPED_TRACE(c.name);
    host::reset_fake_processor();
    host::fake().set_cpuid(0x80000000, 0, {c.ext_max, 0, 0, 0});
    host::fake().set_cpuid(0x8000001f, 0, {c.sev_eax, 51, 0, 0});
    host::fake().msrs[MSR_SEV_STATUS] = 7;
    bp->cc_blob_address = 0x1234;
    sev_status_value = 1;
    blob_in_setup_data(standard_blob());
    cc_guest_setup(bp);
    EXPECT_EQ(bp->cc_blob_address, 0u);
    EXPECT_EQ(sev_status_value, 1u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(snp_cpuid_page_address()->count, 0u);
    EXPECT_TRUE(host::fake().msrs.count(MSR_GHCB) == 0);
  }
}

// The block is needed just to find and hand on a blob; encryption mask, status and protocol
// version are recorded without it. A missing blob also means no RMPADJUST, the probe for VMPL0.
TEST_F(SevGuest, WithoutABlockNoBlobIsSoughtAndNoVmplTestRuns) {
  for (auto config : {cc::sev_config{.es = true}, snp()}) {
    reset_cc_globals();
    auto &p = platform(config);
    cc_guest_setup(nullptr);
    EXPECT_EQ(encryption_mask, CBIT51);
    EXPECT_EQ(sev_status_value, p.sev_status());
    EXPECT_EQ(ghcb_protocol_version, 2u);
    EXPECT_EQ(cc_blob_pa, 0u);
    for (const auto &e : p.log) EXPECT_NE(e.kind, cc::cc_event::rmpadjust);
  }
}

// A negotiation or registration would leave an event in the log, so an empty one shows that the
// GHCB path is not entered without SEV-ES.
TEST_F(SevGuest, PlainSevNeedsNoGhcb) {
  auto &p = platform({.cbit = 47});
  cc_guest_setup(bp);
  EXPECT_EQ(encryption_mask, 1ull << 47);
  EXPECT_TRUE(p.log.empty());
}

// Where the blob is found: the firmware's configuration table before any
// setup_data record, and the first type-7 record ends the search.
TEST_F(SevGuest, BlobSearch) {
  struct where {
    const char *name;
    std::function<u64(SevGuest &)> place;  // gives the blob expected, 0 for none
  };
  const where cases[] = {
      {"configuration table wins over setup_data",
       [](SevGuest &t) {
         u64 other = t.standard_blob(), wanted = t.standard_blob();
         t.blob_in_setup_data(other);
         t.blob_in_efi_table(wanted);
         return wanted;
       }},
      {"setup_data record", [](SevGuest &t) {
         u64 b = t.standard_blob();
         t.blob_in_setup_data(b);
         return b;
       }},
      {"a record holding 0 ends the search", [](SevGuest &t) {
         // The valid blob in the second record must stay unseen, as the 0 in the first is taken
         // for the answer.
         t.blob_in_setup_data(0);
         t.blob_in_setup_data(t.standard_blob());
         return u64(0);
       }},
      {"a record too short for an address is no blob", [](SevGuest &t) {
         t.blob_in_setup_data(t.standard_blob(), 2);
         return u64(0);
       }},
      {"a record one byte short of an address is no blob", [](SevGuest &t) {
         // A record holds the address in four bytes, so 3 is the greatest length still refused.
         // Reading it anyway would take in a byte that is not part of the record.
         t.blob_in_setup_data(t.standard_blob(), 3);
         return u64(0);
       }},
      {"an empty record is no blob", [](SevGuest &t) {
         t.blob_in_setup_data(t.standard_blob(), 0);
         return u64(0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    platform(snp());
    u64 expected = c.place(*this);
    cc_guest_setup(bp);
    EXPECT_EQ(cc_blob_pa, expected);
    EXPECT_EQ(bp->cc_blob_address, expected);
    // The count tells whether the table was copied: two entries as in the standard table, or 0
    // when no blob was found.
    EXPECT_EQ(snp_cpuid_page_address()->count, expected ? 2u : 0u);
  }
}

TEST_F(SevGuest, BlobAndTableChecks) {
  struct check {
    const char *name;
    std::function<void(cc::cc_blob_fields &, SevGuest &)> make;
    reason result;
  };
  // Makes a table of exactly n entries: cut to the first for 1, filled up with copies of one leaf
  // for 64. These are the ends of the accepted range, next to the refused 0 and 65.
  auto with_count = [](u32 n) {
    return [n](cc::cc_blob_fields &f, SevGuest &t) {
      auto entries = t.sev_table();
      entries.resize(n, {0x80000001, 0, 0, 0, 1, 2, 3, 4});
      f.cpuid_table_addr = t.table(entries);
    };
  };
  // Each make alters one thing in an otherwise valid blob. A table at 2^52 - 0x800 has half a page
  // left below the 52-bit limit of physical addresses, so a whole page does not fit. A size of
  // 0x1000 is just enough, 0xfff is one byte too few.
  const check cases[] = {
      {"signature", [](auto &f, auto &) { f.signature = 0x45444d42; }, ends(0, 2)},
      {"table address 0", [](auto &f, auto &) { f.cpuid_table_addr = 0; }, ends(1, 4)},
      {"table size 0xfff", [](auto &f, auto &) { f.cpuid_table_size = 0xfff; }, ends(1, 4)},
      {"table past physical memory", [](auto &f, auto &) { f.cpuid_table_addr = (1ull << 52) - 0x800; }, ends(1, 4)},
      {"table size 0x1000", [](auto &f, auto &) { f.cpuid_table_size = 0x1000; }, std::nullopt},
      {"count 0", [](auto &f, auto &t) { f.cpuid_table_addr = t.table(t.sev_table(), 0); }, ends(1, 4)},
      {"count 65", [](auto &f, auto &t) { f.cpuid_table_addr = t.table(t.sev_table(), 65); }, ends(1, 4)},
      {"count 1", with_count(1), std::nullopt},
      {"count 64", with_count(64), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    platform(snp());
    cc::cc_blob_fields f;
    f.cpuid_table_addr = table(sev_table());
    c.make(f, *this);
    blob_in_setup_data(blob(f));
    EXPECT_EQ(termination_of([&] { cc_guest_setup(bp); }), c.result);
  }
}

// Leaves 0, 0x40000000 and 0x80000000 carry the highest leaf of their range in EAX. The extended
// one appears twice, and 0x80000021 from the later entry replaces 0x80000008.
TEST_F(SevGuest, TheTableGivesTheHighestLeavesTheLastEntryWinning) {
  platform(snp());
  cc::cc_blob_fields f;
  f.cpuid_table_addr = table({{0, 0, 0, 0, 0x10, 0, 0, 0},
                              {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0},
                              {0x40000000, 0, 0, 0, 0x40000001, 0, 0, 0},
                              {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0}});
  blob_in_setup_data(blob(f));
  cc_guest_setup(bp);
  EXPECT_EQ(cpuid_std_max, 0x10u);
  EXPECT_EQ(cpuid_hyp_max, 0x40000001u);
  EXPECT_EQ(cpuid_ext_max, 0x80000021u);
}

TEST_F(SevGuest, AtVmplZeroTheSecretsPageIsNotRead) {
  auto &p = platform(snp());
  cc::cc_blob_fields f;
  f.cpuid_table_addr = table(sev_table());
  f.secrets_page_addr = (1ull << 52) - 8;  // reading it would fault
  f.secrets_page_size = 0;
  blob_in_setup_data(blob(f));
  cc_guest_setup(bp);
  EXPECT_EQ(snp_vmpl, 0u);
  ASSERT_FALSE(p.log.empty());
  // The probe for the privilege level comes before any other logged event. A guest below VMPL0
  // cannot change the permissions of VMPL1, so success settles the level without the secrets page.
  EXPECT_EQ(p.log.front().kind, cc::cc_event::rmpadjust);
  EXPECT_EQ(p.log.front().value, reinterpret_cast<u64>(boot_ghcb_page));
  EXPECT_EQ(p.log.front().detail, 1u);  // VMPL1, no permissions
}

// Below VMPL0 the secrets page must name an SVSM.
TEST_F(SevGuest, BelowVmplZeroTheSecretsPageNamesTheSvsm) {
  struct secrets_case {
    const char *name;
    u32 size;
    bool no_address;
    cc::secrets_fields secrets;
    u64 hv_features;
    reason result;
  };
  const u64 caa = 0x52080000;
  // Each refused case breaks one thing; size and address share code 6, the others have a code of
  // their own. The size must be exactly 0x1000, and a feature word of 0x1 lacks 0x20, the bit for
  // multiple VMPLs.
  const secrets_case cases[] = {
      {"size 0xfff", 0xfff, false, {1, caa, 2}, 0x21, ends(1, 6)},
      {"size 0x1001", 0x1001, false, {1, caa, 2}, 0x21, ends(1, 6)},
      {"address 0", 0x1000, true, {1, caa, 2}, 0x21, ends(1, 6)},
      {"no SVSM", 0x1000, false, {0, caa, 2}, 0x21, ends(1, 7)},
      {"VMPL 0 reported", 0x1000, false, {1, caa, 0}, 0x21, ends(1, 8)},
      {"calling area unaligned", 0x1000, false, {1, caa + 8, 2}, 0x21, ends(1, 9)},
      {"no multiple VMPLs", 0x1000, false, {1, caa, 2}, 0x1, ends(1, 3)},
      {"an SVSM at VMPL0", 0x1000, false, {1, caa, 2}, 0x21, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    auto config = snp(2);
    config.hv_features = c.hv_features;
    platform(config);
    cc::cc_blob_fields f;
    f.cpuid_table_addr = table(sev_table());
    f.secrets_page_addr = c.no_address ? 0 : put(cc::secrets_page_bytes(c.secrets), 0x1000);
    f.secrets_page_size = c.size;
    blob_in_setup_data(blob(f));
    EXPECT_EQ(termination_of([&] { cc_guest_setup(bp); }), c.result);
    if (c.result) continue;
    EXPECT_EQ(snp_vmpl, 2u);
    EXPECT_EQ(svsm_caa_pa, caa);
    // Whoever reads CPUID from the copy learns of the SVSM.
    const auto *copy = snp_cpuid_page_address();
    EXPECT_EQ(copy->entries[1].eax_in, 0x8000001fu);
    // The set-up adds bit 28 to its copy of this leaf, the bit by which snp_guest_detected learns
    // of an SVSM; the other entry stays as the table had it.
    EXPECT_EQ(copy->entries[1].eax, 0x1bu | 1u << 28);
    EXPECT_EQ(copy->entries[0].eax, 0x80000021u);
  }
}

// What the status register says decides what the blob is worth.
TEST_F(SevGuest, TheStatusRegisterAgainstTheBlob) {
  struct status_case {
    const char *name;
    cc::sev_config config;
    reason result;
    const char *stop;  // the fatal stop's message instead
  };
  // The order of the checks shows here: under SEV-ES the protocol is negotiated first, so its
  // failure ends the guest before the mismatch between blob and status can be reported. Feature
  // word 0x20 lacks bit 0 for SEV-SNP, and version 1 is agreed on but too old for it.
  const status_case cases[] = {
      {"SEV-ES without SEV-SNP, negotiation fails", {.es = true, .min_version = 3}, ends(0, 1), nullptr},
      {"SEV-ES without SEV-SNP", {.es = true}, std::nullopt,
       "SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
      {"SEV alone", {}, std::nullopt, "SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
      {"SEV-SNP without SEV-ES", {.snp = true}, ends(0, 2), nullptr},
      {"protocol version 1", {.es = true, .snp = true, .max_version = 1}, ends(0, 2), nullptr},
      {"no SNP feature", {.es = true, .snp = true, .hv_features = 0x20}, ends(0, 2), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    platform(c.config);
    blob_in_setup_data(standard_blob());
    // Outside SEV-SNP, RMPADJUST would be #UD: the status is read first.
    std::optional<std::string> stop;
    // The two catchers are nested because a guest can end in either way. A termination passes
    // through the inner one and leaves stop empty; a fatal stop is caught inside and leaves result
    // empty.
    auto result = termination_of([&] { stop = fatal_stop_message([&] { cc_guest_setup(bp); }); });
    EXPECT_EQ(result, c.result);
    if (c.stop) { EXPECT_EQ(stop, c.stop); }
    EXPECT_EQ(encryption_mask, 0u);
  }
}

// A status of 0 does not count as a contradiction to the blob, unlike SEV alone, which stops the
// boot: the set-up returns and leaves the address in the block for the kernel.
TEST_F(SevGuest, WithEncryptionOffTheBlobStaysRecorded) {
  platform({.sev = false});
  u64 b = standard_blob();
  blob_in_setup_data(b);
  cc_guest_setup(bp);
  EXPECT_EQ(bp->cc_blob_address, b);
  EXPECT_EQ(encryption_mask, 0u);
  EXPECT_EQ(sev_status_value, 0u);
}

TEST_F(SevGuest, AHypervisorFeatureAnswerOfAnotherKindEndsTheGuest) {
  auto &p = platform(snp());
  // Changes the answer to the feature request alone, and just its code. The feature bits are
  // intact, but the query gives 0 for another code, so the SEV-SNP bit is missed and the guest
  // ends.
  p.faults.msr_answer = [](u64 request, u64 answer) { return request == 0x080 ? (answer & ~0xfffull) | 0x083 : answer; };
  blob_in_setup_data(standard_blob());
  EXPECT_EQ(termination_of([&] { cc_guest_setup(bp); }), ends(0, 2));
}

// The block holds 32 bits of the blob's address; one above 4 GiB is kept in
// full for the decompressor and not handed to the kernel truncated.
TEST_F(SevGuest, ABlobAboveFourGigabytesIsKeptPrivately) {
  phys_arena high{HIGH_MEMORY, 0x10000};
  platform(snp());
  cc::cc_blob_fields f;
  f.cpuid_table_addr = table(sev_table());
  auto bytes = cc::cc_blob_bytes(f);
  u64 b = high.put(bytes.data(), bytes.size());
  // The configuration table can hold the full address, while a setup_data record has room for 32
  // bits. Cut to that size, 0x100080000000 would become 0x80000000, a different place, so the
  // block gets 0 instead.
  blob_in_efi_table(b);
  cc_guest_setup(bp);
  EXPECT_EQ(cc_blob_pa, b);
  EXPECT_EQ(bp->cc_blob_address, 0u);
  EXPECT_EQ(encryption_mask, CBIT51);
}

// Once copied, the table answers CPUID (the early #VC handler reads it): the
// second SEV test and the encryption bit come from it, not from the
// hypervisor, which reports SEV with bit 51.
TEST_F(SevGuest, TheTableCopyAnswersTheSecondSevTest) {
  struct table_says {
    const char *name;
    u32 eax, ebx;
    u64 mask;
    std::optional<std::string> stop;
  };
  for (const auto &c : {table_says{"SEV with bit 47", 0x1b, 47, 1ull << 47, std::nullopt},
                        table_says{"no SEV", 0x19, 51, 0, "SEV-SNP support indicated by CC blob, but not CPUID."}}) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    platform(snp());
    cpuid_through_vc();
    cc::cc_blob_fields f;
    // The platform's own CPUID says SEV with bit 51, so a mask of bit 47 can come from the copied
    // table alone. In the other case 0x19 lacks the SEV bit: the first test passed on the
    // hypervisor's answer, the second fails on the table, and that contradiction stops the boot.
    f.cpuid_table_addr = table({{0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0}, {0x8000001f, 0, 0, 0, c.eax, c.ebx, 0, 0}});
    blob_in_setup_data(blob(f));
    EXPECT_EQ(fatal_stop_message([&] { cc_guest_setup(bp); }), c.stop);
    EXPECT_EQ(encryption_mask, c.mask);
  }
}

// Whoever answers CPUID in an SEV-ES guest may deny SEV the second time:
// the set-up then returns with the status word as the entry code left it.
TEST_F(SevGuest, ASecondSevTestThatFailsRecordsNothing) {
  for (bool with_block : {false, true}) {
    SCOPED_TRACE(with_block ? "a block without a blob" : "no block");
    fresh_guest();
    auto &p = platform({.es = true});
    cpuid_through_vc();
    unsigned asked = 0;
    p.faults.msr_answer = [&](u64 request, u64 answer) -> u64 {
      // Picks out the request for EAX of leaf 0x80000000, which each SEV test makes once; other
      // requests return before the count is touched. The second answer becomes 0x8000001e, so leaf
      // 0x8000001f is out of range and the second test fails.
      if (request != (0x004 | 0x80000000ull << 32) || ++asked != 2) return answer;
      return u64{(answer & 0xffffffff) | 0x8000001eull << 32};
    };
    sev_status_value = 1;
    cc_guest_setup(with_block ? bp : nullptr);
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(sev_status_value, 1u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(ghcb_protocol_version, 0u);
  }
}

TEST_F(SevGuest, ValidatedPagesAreTouchedUnlessTheProcessorSaysNot) {
  for (bool touch : {true, false}) {
    reset_cc_globals();
    platform({.es = true, .snp = true, .touch_after_validate = touch});
    cc_guest_setup(bp);
    EXPECT_EQ(touch_validated_pages, touch);
  }
}

TEST_F(SevGuest, UnsupportedStatusBits) {
  struct bits {
    u64 status, unsupported;
  };
  // Without the SEV-SNP bit, 0x4, nothing is reported: 0x8 with bit 23 gives 0, while 0x4 with 0x8
  // gives 0x8. Bits the guest can handle, such as bit 11, are dropped from the result; bits 31 and
  // 63 stay.
  for (auto c : {bits{0x7, 0}, bits{0x4 | 0x8, 0x8}, bits{0x8 | 1u << 23, 0}, bits{0x4 | 1u << 11 | 1ull << 31, 1ull << 31},
                 bits{0x7 | 1u << 7 | 1u << 8 | 1u << 9 | 1u << 14 | 1u << 17 | 1u << 23, 0},
                 bits{0x4 | 1ull << 63, 1ull << 63}}) {
    EXPECT_EQ(snp_unsupported_status_bits(c.status), c.unsupported) << std::hex << c.status;
  }
}

TEST_F(SevGuest, ReadSevStatusNeedsSevFirst) {
  host::fake().msrs[MSR_SEV_STATUS] = 0x7;  // an MSR without SEV behind it
  EXPECT_EQ(read_sev_status(), 0u);
  platform({.es = true, .snp = true, .more_status_bits = 1ull << 40});
  EXPECT_EQ(read_sev_status(), 0x7 | 1ull << 40);
}

TEST_F(SevGuest, SnpDetection) {
  EXPECT_FALSE(snp_guest_detected());
  platform({.es = true});
  EXPECT_FALSE(snp_guest_detected());
  // A negative answer is not kept, so the guest can still be recognised once the platform below is
  // in place.
  EXPECT_EQ(snp_detected, 0u);  // nothing cached

  platform(snp());
  host::fake().set_cpuid(0x8000001f, 0, {0x1b | 1u << 28, 51, 0, 0});
  hv->use_svsm(0x52003000);
  EXPECT_TRUE(snp_guest_detected());
  EXPECT_EQ(svsm_caa_pa, 0x52003000u);
  EXPECT_EQ(snp_vmpl, 0xffu);
  unsigned calls = host::fake().cpuid_calls;
  EXPECT_TRUE(snp_guest_detected());
  EXPECT_EQ(host::fake().cpuid_calls, calls);  // cached
}

// The decompressor's identity map and its pool, in host memory.
struct SevMaps : SevGuest {
  std::vector<u64> pool;
  std::vector<u8> low;  // the first MiB: what a blob at address 0 would read
  u64 *top = nullptr;
  void SetUp() override {
    SevGuest::SetUp();
    low.assign(0x100000, 0x11);
    host_low_memory = low.data();
    top = start_page_tables(pool);
  }
  // The flags and address mask as the identity-map set-up derives them
  // from the encryption mask.
  void flags_from_mask() {
    ident_map_config.table_flags = encryption_mask | 0x63;
    ident_map_config.leaf_flags = encryption_mask | 0x1e3;
    // Table entries carry the encryption bit, and a walk has to strip it before it follows the
    // address.
    physical_address_mask &= ~encryption_mask;
  }
  void TearDown() override {
    host_low_memory = nullptr;
    SevGuest::TearDown();
  }
  // Walks the tables down to the 2 MiB level, nine bits of the address at a time, and gives up at
  // the first entry that is not present. For 0x100080000000 the indexes are 32, 2 and 0.
  bool mapped(u64 va) const {
    u64 *t = top;
    for (int shift = 39; shift >= 21; shift -= 9) {
      u64 e = t[(va >> shift) & 511];
      if (!(e & 1)) return false;
      if (shift == 21) return true;
      t = reinterpret_cast<u64 *>(e & physical_address_mask & ~0xfffull);
    }
    return false;
  }
};

TEST_F(SevMaps, TheBlobAndItsTableAreMappedUnderSnp) {
  platform(snp());
  host::fake().rdrand_script = {0x1234};
  phys_arena far{HIGH_MEMORY, 0x10000};
  auto t = cc::cpuid_table_bytes(sev_table());
  t.resize(0x1000);
  cc::cc_blob_fields f;
  f.cpuid_table_addr = far.put(t.data(), t.size(), 0x1000);
  u64 b = blob(f);
  blob_in_setup_data(b);
  cc_guest_setup(bp);
  flags_from_mask();
  EXPECT_EQ(prep_cc_identity_maps(top), top);
  EXPECT_TRUE(mapped(b));
  EXPECT_TRUE(mapped(f.cpuid_table_addr));
  EXPECT_TRUE(mapped(f.cpuid_table_addr + 0xfff));
}

TEST_F(SevMaps, NothingIsMappedWithoutABlobOrWithoutSnp) {
  for (auto config : {snp(), cc::sev_config{.es = true}}) {
    reset_cc_globals();
    platform(config);
    host::fake().rdrand_script = {0x1234};
    cc_guest_setup(nullptr);  // no blob: reading one at 0 would fault
    flags_from_mask();
    // A mapping that needs a new table would draw on the pool, so an unchanged count shows that
    // none was added.
    u64 used = pgt_pool.pool_used;
    EXPECT_EQ(prep_cc_identity_maps(top), top);
    EXPECT_EQ(pgt_pool.pool_used, used);
  }
}

// The encryption bit is right when a word written through the current
// tables reads back the same through the new ones.
TEST_F(SevMaps, TheEncryptionBitIsProvenThroughTheNewTables) {
  struct verify_case {
    const char *name;
    u64 leaf_bit;
    bool halts;
  };
  for (auto c : {verify_case{"tables with the bit", CBIT51, false}, verify_case{"tables without it", 0, true},
                 verify_case{"tables with another bit", 1ull << 47, true}}) {
    SCOPED_TRACE(c.name);
    reset_cc_globals();
    // Entries left from the previous case would still map the probe with that case's bit.
    std::fill(pool.begin(), pool.end(), 0);  // fresh trees
    pgt_pool.pool_used = 0x1000;
    auto &p = platform({.es = true});
    cc_guest_setup(nullptr);
    ASSERT_EQ(encryption_mask, CBIT51);
    physical_address_mask &= ~encryption_mask;
    u64 probe = reinterpret_cast<u64>(&cbit_probe_word);
    auto map_probe = [&](u64 *tree, u64 leaf_bit) {
      ident_map_config.leaf_flags = 0x1e3 | leaf_bit;
      ident_map_config.table_flags = 0x63 | CBIT51;
      // Maps the 2 MiB region around the probe: a probe at 0x40312345 gives 0x40200000 to
      // 0x40400000. The tables themselves carry bit 51 in every case, so the leaf makes the
      // difference.
      ASSERT_EQ(kernel_ident_mapping_init(&ident_map_config, tree, probe & ~0x1fffffull, (probe | 0x1fffff) + 1), 0);
    };
    // The tables in force map it as they must; the new ones as the case has it.
    auto *current = static_cast<u64 *>(pgt_pool_take(&pgt_pool));
    map_probe(current, CBIT51);
    map_probe(top, c.leaf_bit);
    host::fake().cr3 = reinterpret_cast<u64>(current);
    host::fake().cr0 = 0x80000011;
    host::fake().cr4 = 0x20 | 0x80;  // PAE, PGE
    p.watch_encryption(probe);
    // Global pages would keep the old translation across the switch.
    std::vector<u64> cr4_at_switch;
    auto scramble = host::fake().paging_changed;
    // Notes CR4 at each paging change and then runs the simulator's own hook, which this one
    // replaces. It refers to locals of this round, so the old hook is put back before they go.
    host::fake().paging_changed = [&] {
      cr4_at_switch.push_back(host::fake().cr4);
      scramble();
    };
    host::fake().rdrand_script = {std::nullopt, 0x0123456789abcdefull};  // the first draw fails
    bool halted = false;
    try {
      EXPECT_EQ(cbit_verify64(top), top);
    } catch (const host::halted &) {
      halted = true;
    }
    EXPECT_EQ(halted, c.halts);
    EXPECT_EQ(host::fake().rdrand_calls, 2u);
    ASSERT_GE(host::fake().cr3_writes.size(), 1u);
    EXPECT_EQ(host::fake().cr3_writes[0], reinterpret_cast<u64>(top));
    ASSERT_GE(cr4_at_switch.size(), 1u);
    EXPECT_EQ(cr4_at_switch[0] & 0x80, 0u);
    host::fake().paging_changed = scramble;
    if (c.halts) {
      EXPECT_EQ(host::fake().halt_stack, 0xfffffffffffff000ull);
    } else {
      EXPECT_EQ(host::fake().cr3, reinterpret_cast<u64>(current));  // restored
      EXPECT_EQ(host::fake().cr4, 0x20u | 0x80);  // PGE back on
    }
  }
}

// The proof needs both the status word and the mask. The first call has a status but no mask, the
// second the reverse; both hand the tables straight back, with no random word drawn and CR3
// untouched.
TEST_F(SevMaps, NothingIsProvenWithoutEncryption) {
  sev_status_value = 1;
  EXPECT_EQ(cbit_verify64(top), top);
  encryption_mask = CBIT51;
  sev_status_value = 0;
  EXPECT_EQ(cbit_verify64(top), top);
  EXPECT_TRUE(host::fake().cr3_writes.empty());
  EXPECT_EQ(host::fake().rdrand_calls, 0u);
}

}  // namespace
}  // namespace boot::test
