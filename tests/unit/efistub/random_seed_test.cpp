// The random-seed table: bytes from the firmware's generator, the
// RandomSeed variable and an earlier stage's table.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/little_endian.h"
#include "efistub/random_seed.h"
#include "firmware/rng.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

constexpr u32 nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::string retained = "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";
const std::string no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";

class RandomSeed : public FirmwareTest {
 protected:
  const u8 *table() const { return static_cast<const u8 *>(fw->config_table(boot_seed_table_guid)); }
  std::vector<u8> seed() const {
    const u8 *t = table();
    return t ? std::vector<u8>(t + 4, t + 4 + load_le<u32>(t)) : std::vector<u8>{};
  }
  // A table an earlier stage installed: size field, then bytes.
  u8 *earlier_table(u32 claimed, u32 bytes) {
    auto *t = static_cast<u8 *>(fw->pool_alloc(EfiACPIReclaimMemory, 4 + bytes));
    store_le<u32>(t, claimed);
    for (u32 i = 0; i < bytes; i++) t[4 + i] = (u8)(0xe0 + i);
    fw->set_config_table(boot_seed_table_guid, t);
    return t;
  }
  std::vector<u8> pattern(u8 first, u32 n) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = (u8)(first + i);
    return v;
  }
  void seed_variable(u32 bytes) { fw->set_variable(u"RandomSeed", boot_seed_table_guid, nv_bs_rt, pattern(0x40, bytes)); }
  // GetVariable as the firmware answers it, then the size it reports changed
  // by `edit`: for firmware whose answers disagree with each other.
  using size_edit = void (*)(efi_status status, u64 *size, const void *data);
  static inline size_edit edit_size = nullptr;
  static inline decltype(efi_runtime_services::GetVariable) real_get_variable = nullptr;
  void edit_variable_sizes(size_edit edit) {
    auto *rt = fw->runtime_services();
    real_get_variable = rt->GetVariable;
    edit_size = edit;
    rt->GetVariable = [](const efi_char16 *name, const efi_guid *vendor, u32 *attributes, u64 *size,
                         void *data) EFI_ABI -> efi_status {
      efi_status s = real_get_variable(name, vendor, attributes, size, data);
      edit_size(s, size, data);
      return s;
    };
  }
};

TEST_F(RandomSeed, FromTheGeneratorAlone) {
  auto &rng = host::add_rng(*fw);
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x11, 32));
  EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{true, 32}}));
  EXPECT_EQ(live(), (std::vector<host::allocation>{{host::allocation::pool, (u64)table(), 36, EfiACPIReclaimMemory}}));
  EXPECT_EQ(console(), "");
}

TEST_F(RandomSeed, TheDefaultAlgorithmWhenRawIsUnsupported) {
  auto &rng = host::add_rng(*fw);
  rng.raw_supported = false;
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x11, 32));
  EXPECT_EQ(fw->calls("Rng.GetRNG"), 2u);
}

TEST_F(RandomSeed, TheVariableIsUsedOnceDeleted) {
  seed_variable(64);
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x40, 64));
  EXPECT_FALSE(fw->variable(u"RandomSeed", boot_seed_table_guid));
}

TEST_F(RandomSeed, GeneratorBytesThenTheVariable) {
  host::add_rng(*fw);
  seed_variable(16);
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  std::vector<u8> want = pattern(0x11, 32), var = pattern(0x40, 16);
  want.insert(want.end(), var.begin(), var.end());
  EXPECT_EQ(seed(), want);
}

// A variable that stays after it was read would hand the same seed to the
// next boot: its bytes are wiped and not used.
TEST_F(RandomSeed, AVariableThatCannotBeDeletedIsNotUsed) {
  for (bool with_rng : {true, false}) {
    fw.emplace();
    stub_system_table = fw->system_table();
    if (with_rng) host::add_rng(*fw);
    seed_variable(64);
    fw->fail("SetVariable(RandomSeed)", 1, EFI_WRITE_PROTECTED);
    fw->on_call("FreePool", [&](unsigned) {
      host::allocation a = fw->live_allocations().back();
      EXPECT_EQ(std::vector<u8>((u8 *)a.address, (u8 *)a.address + a.bytes), std::vector<u8>(a.bytes, 0))
          << "wiped before it is freed";
    });
    if (with_rng) {
      EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
      EXPECT_EQ(seed(), pattern(0x11, 32));
      const u8 *tail = table() + 4 + 32;
      EXPECT_EQ(std::vector<u8>(tail, tail + 64), std::vector<u8>(64, 0));
      EXPECT_EQ(console(), "");
    } else {
      EXPECT_NE(install_random_seed(), EFI_SUCCESS);
      EXPECT_EQ(table(), nullptr);
      EXPECT_EQ(console(), no_seed);
      EXPECT_EQ(live(), std::vector<host::allocation>{});
    }
  }
}

// Bytes the table does not count are zero: here the generator fails after
// its 32 bytes were reserved, and the variable's 16 land in front of them.
TEST_F(RandomSeed, TheUncountedTailIsZero) {
  host::add_rng(*fw);
  fw->fail_always("Rng.GetRNG", EFI_DEVICE_ERROR);
  seed_variable(16);
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x40, 16));
  EXPECT_EQ(std::vector<u8>(table() + 20, table() + 52), std::vector<u8>(32, 0));
}

// Every earlier table of at most 512 bytes is merged behind the new bytes,
// then wiped and freed: one of 0 bytes too (the new table replaces it, so
// nothing would refer to it any more), and one of exactly 512.
TEST_F(RandomSeed, AnEarlierTableIsMergedWipedAndFreed) {
  for (u32 bytes : {16u, 0u, 512u}) {
    fw.emplace();
    stub_system_table = fw->system_table();
    host::add_rng(*fw);
    u8 *earlier = earlier_table(bytes, bytes);
    fw->on_call("FreePool", [&](unsigned) {
      EXPECT_EQ(std::vector<u8>(earlier + 4, earlier + 4 + bytes), std::vector<u8>(bytes, 0))
          << "wiped before it is freed";
    });
    EXPECT_EQ(install_random_seed(), EFI_SUCCESS) << bytes;
    std::vector<u8> want = pattern(0x11, 32), old = pattern(0xe0, bytes);
    want.insert(want.end(), old.begin(), old.end());
    EXPECT_EQ(seed(), want) << bytes;
    EXPECT_EQ(live(), (std::vector<host::allocation>{{host::allocation::pool, (u64)table(), 36 + bytes,
                                                      EfiACPIReclaimMemory}}))
        << bytes;
    EXPECT_EQ(fw->calls("FreePool"), 1u) << bytes;
  }
}

TEST_F(RandomSeed, AnEarlierTableOver512BytesIsReplacedButNotTouched) {
  host::add_rng(*fw);
  u8 *earlier = earlier_table(513, 16);
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x11, 32));
  EXPECT_EQ(std::vector<u8>(earlier + 4, earlier + 20), pattern(0xe0, 16));
  EXPECT_EQ(live().size(), 2u);
  EXPECT_EQ(fw->calls("FreePool"), 0u);
}

TEST_F(RandomSeed, FailuresKeepTheEarlierTable) {
  struct {
    const char *service;
    std::string messages;
  } cases[] = {
      {"AllocatePool", no_memory + retained},
      {"InstallConfigurationTable", no_seed + retained},
  };
  // The earlier table is one that would be merged, or one over 512 bytes
  // that would not: the retained-seed warning is given for either.
  for (const auto &c : cases)
    for (u32 claimed : {16u, 513u}) {
      fw.emplace();
      stub_system_table = fw->system_table();
      host::add_rng(*fw);
      u8 *earlier = earlier_table(claimed, 16);
      fw->fail(c.service, 1, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(console(), c.messages) << c.service << ", " << claimed;
      EXPECT_EQ(table(), earlier);
      EXPECT_EQ(std::vector<u8>(earlier + 4, earlier + 20), pattern(0xe0, 16));
      EXPECT_EQ(live().size(), 1u) << c.service;
    }
}

TEST_F(RandomSeed, NothingToOfferIsNoTableAndNoMessage) {
  EXPECT_NE(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
}

TEST_F(RandomSeed, AVariableSizeThatCannotBeAddedFailsTheAllocation) {
  seed_variable(16);
  // The size query answers a size that wraps the table's total.
  edit_variable_sizes([](efi_status s, u64 *size, const void *) {
    if (s == EFI_BUFFER_TOO_SMALL) *size = ~0ull - 2;
  });
  EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), no_memory);
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
}

// The variable shrank between the size query and the read (the query here
// answers 8 bytes more than the variable holds): the table counts the bytes
// the read returned, and the rest of the room reserved for it is zero.
TEST_F(RandomSeed, TheVariableCountsTheBytesTheReadReturned) {
  seed_variable(16);
  edit_variable_sizes([](efi_status s, u64 *size, const void *) {
    if (s == EFI_BUFFER_TOO_SMALL) *size += 8;
  });
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x40, 16));
  EXPECT_EQ(live().back().bytes, 4u + 24u);
  EXPECT_EQ(std::vector<u8>(table() + 20, table() + 28), std::vector<u8>(8, 0));
}

// A read that claims more bytes than the room it was given is not taken:
// the variable is neither used nor deleted.
TEST_F(RandomSeed, AReadClaimingMoreThanItsRoomIsNotUsed) {
  host::add_rng(*fw);
  seed_variable(16);
  edit_variable_sizes([](efi_status s, u64 *size, const void *data) {
    if (s == EFI_SUCCESS && data) *size += 4096;
  });
  EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), pattern(0x11, 32));
  EXPECT_EQ(std::vector<u8>(table() + 36, table() + 52), std::vector<u8>(16, 0));
  EXPECT_TRUE(fw->variable(u"RandomSeed", boot_seed_table_guid));
}

TEST_F(RandomSeed, RngGetBytes) {
  u8 buffer[8] = {0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc};
  EXPECT_EQ(rng_get_bytes(8, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<u8>(buffer, buffer + 8), std::vector<u8>(8, 0xcc));
  auto &rng = host::add_rng(*fw);
  EXPECT_EQ(rng_get_bytes(8, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<u8>(buffer, buffer + 8), pattern(0x11, 8));
  EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{false, 8}}));
}

}  // namespace
}  // namespace boot::test
