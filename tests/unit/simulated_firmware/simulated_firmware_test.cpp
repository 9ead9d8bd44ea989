// The simulated firmware answers as UEFI firmware does, and sees what a
// faulty image does wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/device_path.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::allocation;
using host::memory_region;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests that provoke problems on purpose set check_problems to false first; the others leave it as
// it stands. The helpers read the map in two ways: read_map goes through the image's own call,
// type_at looks at the firmware's internal list.
class SimulatedFirmware : public FirmwareTest {
 protected:
  efi_boot_services *bs() { return fw->boot_services(); }

  // The map as the image sees it, through GetMemoryMap.
  std::vector<efi_memory_descriptor> read_map(u64 *key = nullptr, u64 *stride_out = nullptr) {
    // A zero size makes the first call fail and report the bytes needed; the second fills a buffer
    // of just that size. The buffer comes from the host's heap, not from AllocatePool, so making
    // it cannot change the map between the calls.
    u64 size = 0, k = 0, stride = 0;
    u32 version = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &k, &stride, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<u8> buffer(size);
    EXPECT_EQ(bs()->GetMemoryMap(&size, (efi_memory_descriptor *)buffer.data(), &k, &stride, &version), EFI_SUCCESS);
    EXPECT_EQ(version, 1u);
    std::vector<efi_memory_descriptor> out;
    // Steps by the reported stride, not by sizeof: firmware may space descriptors wider than the
    // structure.
    for (u64 at = 0; at < size; at += stride) {
      efi_memory_descriptor d;
      // Copied out because a stride such as 57 puts descriptors at 0, 57, 114, where their 64-bit
      // fields are misaligned.
      std::memcpy(&d, buffer.data() + at, sizeof d);
      out.push_back(d);
    }
    if (key) *key = k;
    if (stride_out) *stride_out = stride;
    return out;
  }
  // Regions are half-open, so an address equal to one region's end belongs to the next. An address
  // in no region gives ~0u, which matches none of the memory types the tests compare with.
  u32 type_at(u64 address) {
    for (const memory_region &r : fw->memory_map())
      if (r.start <= address && address < r.end()) return r.type;
    return ~0u;
  }
};

TEST_F(SimulatedFirmware, SystemTableIsAUefiSystemTable) {
  efi_system_table *st = fw->system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_NE(st->ConOut, nullptr);
  EXPECT_NE(st->ConIn, nullptr);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  // The tables lie in the firmware's runtime arena, below 4 GiB.
  EXPECT_EQ((u64)st & ~0x1fffffull, host::fake_firmware::runtime_arena);
}

TEST_F(SimulatedFirmware, MemoryMapIsSortedAndStridedAsConfigured) {
  // 48 leaves a gap after each 40-byte descriptor, 40 packs them with none, and 57 is no multiple
  // of eight, so a reader that assumes either size or alignment goes wrong.
  for (u64 stride : {48ull, 40ull, 57ull}) {
    fw->descriptor_size = stride;
    u64 got_stride = 0;
    auto map = read_map(nullptr, &got_stride);
    EXPECT_EQ(got_stride, stride);
    ASSERT_EQ(map.size(), fw->memory_map().size());
    // Strictly less: the map is in address order and no two regions share a start.
    for (size_t i = 1; i < map.size(); i++) EXPECT_LT(map[i - 1].PhysicalStart, map[i].PhysicalStart);
  }
}

TEST_F(SimulatedFirmware, PaintingSplitsAndMergesRegions) {
  fw->clear_memory_map();
  fw->set_memory(EfiConventionalMemory, 0x1000000, 0x400000);
  // Lands inside the 4 MiB region just painted, so that region is split around it.
  fw->set_memory(EfiUnacceptedMemoryType, 0x1100000, 0x100000);
  // Same type as its right-hand neighbour but another attribute, which must keep the two from
  // merging.
  fw->set_memory(EfiConventionalMemory, 0x1200000, 0x100000, EFI_MEMORY_SP);
  // The third value is a page count: 0x100000 bytes are 0x100 pages of 4 KiB.
  std::vector<memory_region> want = {{EfiConventionalMemory, 0x1000000, 0x100, 0},
                                     {EfiUnacceptedMemoryType, 0x1100000, 0x100, 0},
                                     {EfiConventionalMemory, 0x1200000, 0x100, EFI_MEMORY_SP},
                                     {EfiConventionalMemory, 0x1300000, 0x100, 0}};
  // Only the last four regions are compared, so whatever lies lower in the map does not matter.
  std::vector<memory_region> got(fw->memory_map().end() - 4, fw->memory_map().end());
  EXPECT_EQ(got, want);
  // Repaints both odd pieces, 0x1100000 to 0x1300000, as plain conventional memory. With type and
  // attributes alike again, all the pieces must merge into the one region of 0x400 pages.
  fw->set_memory(EfiConventionalMemory, 0x1100000, 0x200000);
  EXPECT_EQ(fw->memory_map().back(), (memory_region{EfiConventionalMemory, 0x1000000, 0x400, 0}));
  EXPECT_THROW(fw->set_memory(EfiConventionalMemory, 0, 0x1000000), std::invalid_argument);
}

TEST_F(SimulatedFirmware, PagesComeTopDownBelowTheLimitAndRetypeTheMap) {
  u64 before = fw->map_key();
  // The address is both input and output: going in it is the highest byte the pages may occupy,
  // coming out it is their start.
  efi_physical_address at = 0x7fffffff;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, 0x40000000u - 0x2000);  // the top of RAM lies below the limit
  EXPECT_EQ(type_at(at), (u32)EfiLoaderData);
  EXPECT_NE(fw->map_key(), before);
  std::memset((void *)at, 0, 0x2000);  // backed

  at = 0x37ff;  // a limit inside a page: only whole pages at or below it
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
  // The page at 0x3000 ends at 0x3fff, above the limit 0x37ff, so the highest page that fits is
  // 0x2000 to 0x2fff.
  EXPECT_EQ(at, 0x2000u);
  // Even page 0 ends at 0xfff, one byte above this limit, so nothing fits.
  efi_physical_address none = 0xffe;
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &none), EFI_OUT_OF_RESOURCES);

  efi_physical_address fixed = 0x2000000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, 16, &fixed), EFI_SUCCESS);
  // The page asked for is the first of the sixteen just taken; a fixed address that is in use
  // gives not found, not out of resources.
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &fixed), EFI_NOT_FOUND);
  efi_physical_address odd = 0x3000800;
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &odd), EFI_INVALID_PARAMETER);
  // Conventional memory is what free pages are called, so it is refused as a type to allocate.
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &odd), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs()->FreePages(fixed, 16), EFI_SUCCESS);
  EXPECT_EQ(type_at(fixed), (u32)EfiConventionalMemory);
  // The two pages at the top of RAM and the one at 0x2000 remain; the refused calls added nothing
  // to the list.
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(SimulatedFirmware, FreesItNeverGaveOrAlreadyTookBackAreProblems) {
  check_problems = false;
  efi_physical_address at = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &at), EFI_SUCCESS);
  void *pool = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);

  EXPECT_EQ(bs()->FreePages(at, 4), EFI_SUCCESS);
  // The status is the same for a second free and for an address never given; only the recorded
  // problem tells them apart.
  EXPECT_EQ(bs()->FreePages(at, 4), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(0x5000000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool((void *)0x5000000), EFI_INVALID_PARAMETER);
  auto problems = fw->problems();
  // Of the six frees four are wrong, and the problems stand in the order of the calls: pages
  // first, then pool.
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_THAT(problems[0], HasSubstr("double free"));
  EXPECT_THAT(problems[1], HasSubstr("never handed out"));
  EXPECT_THAT(problems[2], HasSubstr("double free"));
  EXPECT_THAT(problems[3], HasSubstr("never handed out"));
  EXPECT_TRUE(live().empty());
}

TEST_F(SimulatedFirmware, PoolOverrunIsSeen) {
  check_problems = false;
  void *pool = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 10, &pool), EFI_SUCCESS);
  EXPECT_EQ(((u8 *)pool)[0], 0xaf);  // pool memory is not zeroed
  ((u8 *)pool)[10] = 0;
  // Index 10 is the first byte past the 10-byte buffer. No firmware call lies between that write
  // and this query, so the overrun shows without the buffer being freed.
  ASSERT_EQ(fw->problems().size(), 1u);
  EXPECT_THAT(fw->problems()[0], HasSubstr("pool overrun"));
  // The list keeps the 10 bytes asked for, not a rounded size.
  EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pool, (u64)pool, 10, EfiLoaderData}}));
}

// Eight-byte alignment is all UEFI promises for pool memory, so that is all
// the stub is given: never sixteen, never a page.
TEST_F(SimulatedFirmware, PoolIsEightByteAlignedAndNoMore) {
  const std::vector<memory_region> before = fw->memory_map();
  for (u64 size : {1u, 8u, 0x28u, 0xfd0u, 0x1000u, 0x3000u}) {
    void *pool = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, size, &pool), EFI_SUCCESS);
    // A remainder of 8 means aligned to eight but not to sixteen, and so never to a page, even for
    // sizes of whole pages.
    EXPECT_EQ((u64)pool % 16, 8u) << size;
    std::memset(pool, 0, size);
    EXPECT_EQ(bs()->FreePool(pool), EFI_SUCCESS);
  }
  EXPECT_TRUE(live().empty());
  // Freed pool is conventional memory again: the map is as it was.
  EXPECT_EQ(fw->memory_map(), before);
}

TEST_F(SimulatedFirmware, SizeQueryAndGrowthBetweenQueryAndCall) {
  u64 size = 0, key = 0, stride = 0;
  u32 version = 0;
  size_t regions = fw->memory_map().size();
  // With 3 set here, each answer of "buffer too small" adds six regions to the map afterwards, as
  // the counts below show: regions, regions + 6, regions + 12.
  fw->grow_after_size_query = 3;
  ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_BUFFER_TOO_SMALL);
  // The size answered is that of the map before it grew.
  EXPECT_EQ(size, regions * 48);
  EXPECT_EQ(stride, 48u);
  EXPECT_EQ(fw->memory_map().size(), regions + 6);
  std::vector<u8> buffer(size);
  // A buffer of exactly the size reported is already too small, which is why a caller needs spare
  // room or a retry.
  EXPECT_EQ(bs()->GetMemoryMap(&size, (efi_memory_descriptor *)buffer.data(), &key, &stride, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, (regions + 6) * 48);
  EXPECT_EQ(fw->memory_map().size(), regions + 12);
}

TEST_F(SimulatedFirmware, FaultRulesFireOnTheNthCallAndByQualifier) {
  fw->fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  // A qualified name limits the rule to one variable; reading SetupMode below still succeeds.
  fw->fail_always("GetVariable(SecureBoot)", EFI_DEVICE_ERROR);
  fw->set_variable(u"SecureBoot", global_variable_guid, 6, {1});
  fw->set_variable(u"SetupMode", global_variable_guid, 6, {0});
  void *p[3] = {};
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_SUCCESS);
  // The refused second call leaves no allocation, so only the first and third are there to be
  // freed.
  EXPECT_EQ(live().size(), 2u);
  bs()->FreePool(p[0]);
  bs()->FreePool(p[2]);

  u8 byte = 0;
  u64 size = 1;
  auto *rt = fw->runtime_services();
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &global_variable_guid, nullptr, &size, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(rt->GetVariable(u"SetupMode", &global_variable_guid, nullptr, &size, &byte), EFI_SUCCESS);
  // Calls that a rule made fail are counted too. The plain GetVariable count takes in both
  // variables, the qualified one only its own.
  EXPECT_EQ(fw->calls("AllocatePool"), 3u);
  EXPECT_EQ(fw->calls("GetVariable"), 2u);
  EXPECT_EQ(fw->calls("GetVariable(SecureBoot)"), 1u);
}

TEST_F(SimulatedFirmware, ExitBootServicesChecksTheKeyAndEndsBootServices) {
  check_problems = false;
  u64 key = 0;
  read_map(&key);
  void *p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);  // the map changed
  // The key was read before the allocation, so it is stale. A refusal for that reason is ordinary
  // firmware behaviour and records no problem.
  EXPECT_EQ(bs()->ExitBootServices(fw->image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw->problems().empty());
  read_map(&key);  // allowed after a failed ExitBootServices
  EXPECT_TRUE(fw->problems().empty());
  EXPECT_EQ(bs()->ExitBootServices(fw->image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(fw->boot_services_exited());
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);
  fw->system_table()->ConOut->OutputString(fw->system_table()->ConOut, u"late");
  // ElementsAre fixes number and order: exactly these two late calls, and none of the earlier
  // ones.
  EXPECT_THAT(fw->problems(), ElementsAre(HasSubstr("AllocatePool after boot services were left"),
                                          HasSubstr("OutputString after boot services were left")));
}

TEST_F(SimulatedFirmware, AnyCallButTheMapBetweenFailedExitAndRetryIsAProblem) {
  check_problems = false;
  // A key that did not come from GetMemoryMap, so the exit fails and the retry window opens.
  EXPECT_EQ(bs()->ExitBootServices(fw->image_handle(), 12345), EFI_INVALID_PARAMETER);
  void *p = nullptr;
  // The call still succeeds; it is only noted as a problem, unlike a call after a successful exit,
  // which is refused as well.
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  EXPECT_THAT(fw->problems(), ElementsAre(HasSubstr("AllocatePool after ExitBootServices")));
  bs()->FreePool(p);
}

TEST_F(SimulatedFirmware, ProtocolDatabase) {
  // Only the addresses of these bytes matter, to tell the interfaces apart.
  static u8 iface_a, iface_b;
  efi_handle h1 = fw->new_handle(), h2 = fw->new_handle();
  fw->install(h1, rng_protocol_guid, &iface_a);
  fw->install(h2, rng_protocol_guid, &iface_b);
  void *found = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(h2, &rng_protocol_guid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_b);
  // A known handle without the protocol is unsupported and the output is cleared, whereas a handle
  // the firmware does not know, below, is an invalid parameter.
  EXPECT_EQ(bs()->HandleProtocol(h2, &tcg2_protocol_guid, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs()->HandleProtocol((efi_handle)0x1234, &rng_protocol_guid, &found), EFI_INVALID_PARAMETER);
  // Both handles carry the protocol; the one installed first is found.
  EXPECT_EQ(bs()->LocateProtocol(&rng_protocol_guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_a);
  EXPECT_EQ(bs()->LocateProtocol(&tcg2_protocol_guid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->OpenProtocol(h1, &rng_protocol_guid, &found, fw->image_handle(), nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(found, &iface_a);

  u64 count = 0;
  efi_handle *handles = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &rng_protocol_guid, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  // Two handles of eight bytes make 16. The array is pool memory that the caller owns and has to
  // free.
  EXPECT_EQ(live(), (std::vector<allocation>{{allocation::pool, (u64)handles, 16, EfiBootServicesData}}));
  bs()->FreePool(handles);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &tcg2_protocol_guid, nullptr, &count, &handles), EFI_NOT_FOUND);
}

TEST_F(SimulatedFirmware, LocateDevicePathTakesTheLongestPrefix) {
  // Two device paths: a vendor node alone (20 bytes), and the same node
  // followed by a file-path node (8 bytes).
  auto path = [&](const std::vector<std::vector<u8>> &nodes) {
    return static_cast<efi_device_path_protocol *>(fw->firmware_copy(host::dp_path(nodes)));
  };
  std::vector<u8> vendor =
      host::dp_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  std::vector<u8> file = host::dp_file_path(u"a");
  static u8 lf2;
  efi_handle short_h = fw->new_handle(), long_h = fw->new_handle();
  fw->install(short_h, device_path_protocol_guid, path({vendor}));
  fw->install(short_h, load_file2_protocol_guid, &lf2);
  fw->install(long_h, device_path_protocol_guid, path({vendor, file}));
  fw->install(long_h, load_file2_protocol_guid, &lf2);

  efi_device_path_protocol *wanted = path({vendor, file});
  // LocateDevicePath moves this pointer past the part it matched, so wanted keeps the start for
  // measuring.
  efi_device_path_protocol *rest = wanted;
  efi_handle found = nullptr;
  ASSERT_EQ(bs()->LocateDevicePath(&load_file2_protocol_guid, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, long_h);
  // 20 + 8 bytes: the whole path matched and rest stands at its end node. A match on the shorter
  // handle would have given 20.
  EXPECT_EQ((u8 *)rest - (u8 *)wanted, 28);
  // Set back because the successful call moved it.
  rest = wanted;
  EXPECT_EQ(bs()->LocateDevicePath(&simple_file_system_protocol_guid, &rest, &found), EFI_NOT_FOUND);
}

TEST_F(SimulatedFirmware, ConfigurationTablesAddReplaceAndRemove) {
  static u8 a, b;
  EXPECT_EQ(bs()->InstallConfigurationTable(&rng_protocol_guid, &a), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&tcg2_protocol_guid, &b), EFI_SUCCESS);
  // A GUID already present has its pointer replaced, so the count below is 2, not 3.
  EXPECT_EQ(bs()->InstallConfigurationTable(&rng_protocol_guid, &b), EFI_SUCCESS);
  efi_system_table *st = fw->system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(fw->config_table(rng_protocol_guid), &b);
  // A null table removes the entry; removing it once more finds nothing.
  EXPECT_EQ(bs()->InstallConfigurationTable(&rng_protocol_guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&rng_protocol_guid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->InstallConfigurationTable(nullptr, &a), EFI_INVALID_PARAMETER);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  // The first entry was the one removed, so the second now stands at index 0. The count and array
  // are read through the same st as before the removal.
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &b);
}

TEST_F(SimulatedFirmware, EventsRunOnTheFirmwareClock) {
  efi_event timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 5000), EFI_SUCCESS);
  efi_event waits[2] = {fw->system_table()->ConIn->WaitForKey, timer};
  // Neither valid index, so the checks show that WaitForEvent wrote it.
  u64 index = 9;
  // The key is due at 8000, after the timer at 5000, so the first wait ends with the timer
  // although the key's event is listed first.
  fw->queue_key(0, u'y', 8000);
  ASSERT_EQ(bs()->WaitForEvent(2, waits, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // Waiting moves the simulated clock straight to the next event.
  EXPECT_EQ(fw->now_100ns(), 5000u);
  // The relative timer fires once, so it does not end this second wait.
  ASSERT_EQ(bs()->WaitForEvent(2, waits, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw->now_100ns(), 8000u);
  efi_input_key key{};
  auto *in = fw->system_table()->ConIn;
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  // The timer is spent and the key has been read, so no event can come; the firmware throws
  // instead of waiting for ever.
  EXPECT_THROW(bs()->WaitForEvent(2, waits, &index), host::firmware_hang);
  EXPECT_EQ(bs()->Stall(100), EFI_SUCCESS);
  // Stall takes microseconds: 100 are 1000 units of 100 ns, added to 8000. The wait that threw
  // moved no time.
  EXPECT_EQ(fw->now_100ns(), 9000u);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(SimulatedFirmware, VariablesAnswerSizeQueriesAndDelete) {
  auto *rt = fw->runtime_services();
  fw->set_variable(u"RandomSeed", rng_protocol_guid, 7, {1, 2, 3});
  u64 size = 0;
  EXPECT_EQ(rt->GetVariable(u"RandomSeed", &rng_protocol_guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  u8 data[3];
  u32 attributes = 0;
  // size still holds the 3 that the failed query wrote, which is just the room in data.
  EXPECT_EQ(rt->GetVariable(u"RandomSeed", &rng_protocol_guid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(data[2], 3);
  // Writing no data deletes the variable, so the same call again finds none.
  EXPECT_EQ(rt->SetVariable(u"RandomSeed", &rng_protocol_guid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"RandomSeed", &rng_protocol_guid, 0, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw->variable(u"RandomSeed", rng_protocol_guid), std::nullopt);
  size = 0;
  // A missing variable is reported as not found even with a zero size, not as a buffer too small.
  EXPECT_EQ(rt->GetVariable(u"Absent", &rng_protocol_guid, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(SimulatedFirmware, UnsimulatedMembersAreReportedNotCrashed) {
  check_problems = false;
  using any_call = efi_status(EFI_ABI *)();
  // The member is called through a type without arguments, as only its answer matters here. The
  // reported 0xc8 is its place in the table: a 24-byte header and 22 eight-byte members come
  // before it.
  EXPECT_EQ(((any_call)bs()->LoadImage)(), EFI_UNSUPPORTED);
  EXPECT_THAT(fw->problems(), ElementsAre(HasSubstr("boot services at offset 0xc8")));
}

TEST_F(SimulatedFirmware, ExitEndsTheImage) {
  try {
    // Exit does not return to an image, so the simulation leaves by an exception that carries the
    // status.
    bs()->Exit(fw->image_handle(), EFI_LOAD_ERROR, 0, nullptr);
    ADD_FAILURE() << "Exit returned";
  } catch (const host::firmware_exit &e) {
    EXPECT_EQ(e.status, EFI_LOAD_ERROR);
  }
}

using SimulatedFirmwareDeath = SimulatedFirmware;

TEST_F(SimulatedFirmwareDeath, ReadingPastTheLoadOptionsFaults) {
  // Three bytes, an odd length: the last 16-bit character lacks its high half, which a careless
  // reader would fetch from past the end.
  fw->set_load_options(std::vector<u8>{'a', 0, 'b'});
  const u8 *options = (const u8 *)fw->loaded_image()->LoadOptions;
  EXPECT_EQ(options[2], 'b');
  // The byte after the options must be unreadable, so the read kills the child process that
  // EXPECT_DEATH runs it in. volatile keeps the compiler from dropping a read whose value is
  // unused.
  EXPECT_DEATH({ [[maybe_unused]] volatile u8 past = options[3]; }, "");
}

}  // namespace
}  // namespace boot::test
