// The initial RAM disk: from a LoadFile2 publisher, else the "initrd=" files
// of the load options, measured and described in a configuration table.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/initrd.h"
#include "efistub/initrd_names.h"
#include "efistub/memory_map.h"
#include "firmware/device_path.h"
#include "firmware/device_path_text.h"
#include "firmware/file_system.h"
#include "firmware/load_file2.h"
#include "firmware/measurement.h"
#include "firmware/services.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::dp_file_path;
using host::dp_node;
using host::dp_path;

std::vector<u8> bytes(u8 first, u64 n) {
  std::vector<u8> v(n);
  for (u64 i = 0; i < n; i++) v[i] = (u8)(first + i * 7);
  return v;
}

std::vector<u8> concat(const std::vector<u8> &a, const std::vector<u8> &b) {
  std::vector<u8> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A volume's own node: a hardware vendor node with a tag byte.
std::vector<u8> volume_node(u8 tag) { return dp_node(HARDWARE_DEVICE_PATH, 4, std::vector<u8>(16, tag)); }

const std::string loaded_files = "EFI stub: Loaded initrd from command line option\r\n";
const std::string loaded_lf2 = "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string measured = "EFI stub: Measured initrd data into PCR 9\r\n";

class Initrd : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    stub_log_level = 10;  // the information messages too
    boot_volume = &host::add_volume(*fw, dp_path({volume_node(0xb0)}));
    fw->loaded_image()->DeviceHandle = boot_volume->handle;
    text = &host::add_device_path_from_text(*fw);
    text->nodes[u"VolB"] = volume_node(0xb0);
  }
  void TearDown() override {
    EXPECT_EQ(boot_volume->open_handles, 0u) << "every file and root closed";
    FirmwareTest::TearDown();
  }

  // Loads with the options; the RAM disk's bytes (empty when none).
  efi_status load(const std::u16string &options, std::vector<u8> *data = nullptr, u64 soft = 0x7fffffff,
                  u64 hard = ~0ull, bool terminated = true) {
    fw->set_load_options(options, terminated);
    table = nullptr;
    efi_status s = load_initrd(fw->loaded_image(), soft, hard, &table);
    if (data) *data = table ? std::vector<u8>((u8 *)table->base, (u8 *)table->base + table->size) : std::vector<u8>{};
    return s;
  }
  // What the image holds after a load: the RAM disk's pages and its table,
  // or nothing.
  void expect_only_the_initrd() {
    if (!table) {
      EXPECT_EQ(live(), std::vector<host::allocation>{});
      return;
    }
    EXPECT_EQ(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID), table);
    u64 pages = (table->size + 4095) / 4096 * 4096;
    std::vector<host::allocation> want{{host::allocation::pages, table->base, pages, EfiLoaderData},
                                       {host::allocation::pool, (u64)table, 16, EfiLoaderData}};
    if (want[1].address < want[0].address) std::swap(want[0], want[1]);
    EXPECT_EQ(live(), want);
  }


 public:
  // For the failure cases' scripts.
  using FirmwareTest::fw;
  host::fake_volume *boot_volume;
  host::fake_device_path_text *text;
  initrd_table *table = nullptr;
};

TEST_F(Initrd, FilesAreConcatenatedFromTheImageVolume) {
  boot_volume->files[u"a.img"] = bytes(1, 5000);
  boot_volume->files[u"b.img"] = bytes(2, 3);
  std::vector<u8> data;
  EXPECT_EQ(load(u"root=/dev/x initrd=/a.img initrd=\\b.img", &data), EFI_SUCCESS);
  EXPECT_EQ(data, concat(bytes(1, 5000), bytes(2, 3)));
  EXPECT_EQ(console(), loaded_files);
  // The leading separators are dropped, not handed to Open.
  auto &log = fw->call_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "File.Open(a.img)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "File.Open(b.img)"), log.end());
  expect_only_the_initrd();
}

TEST_F(Initrd, SlashSeparatorsOpenWithBackslashes) {
  boot_volume->files[u"boot\\x\\a.img"] = bytes(3, 10);
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=boot/x/a.img", &data), EFI_SUCCESS);
  EXPECT_EQ(data, bytes(3, 10));
  auto &log = fw->call_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "File.Open(boot\\x\\a.img)"), log.end());
}

// Where the option names files, and where it does not.
TEST_F(Initrd, OptionScanning) {
  boot_volume->files[u"a"] = bytes(1, 1);
  boot_volume->files[u"b"] = bytes(2, 1);
  boot_volume->files[std::u16string(255, u'n')] = bytes(3, 1);
  boot_volume->files[u"b" + std::u16string(37, u'z')] = bytes(4, 1);
  struct {
    std::u16string options;
    std::vector<u8> data;
    bool terminated = true;
  } cases[] = {
      {u"initrd=", {}, false},  // the options' last units: no occurrence
      {u"quiet initrd=", {}, false},
      // The terminating 0 the size counts (as OVMF's Shell hands the line
      // over) is not a unit after the name: still no occurrence.
      {u"initrd=", {}},
      {u"quiet initrd=", {}},
      {u"initrd=a initrd=", bytes(1, 1)},
      {u"initrd=a", bytes(1, 1)},
      {u"xinitrd=a", bytes(1, 1)},                      // inside a longer word too
      {u"initrd=a\ninitrd=b", concat(bytes(1, 1), bytes(2, 1))},
      {u"initrd=a initrd=b initrd=a", concat(concat(bytes(1, 1), bytes(2, 1)), bytes(1, 1))},
      {u"initrd=//\\a", bytes(1, 1)},
      {u"INITRD=a", {}},
      // 300 units: the first 255 name the file, the rest is searched again.
      {u"initrd=" + std::u16string(255, u'n') + u"initrd=b" + std::u16string(37, u'z'), concat(bytes(3, 1), bytes(4, 1))},
      {u"initrd=" + std::u16string(255, u'n') + u"initrd=b", concat(bytes(3, 1), bytes(2, 1))},
  };
  for (const auto &c : cases) {
    std::vector<u8> data;
    fw->clear_console();
    EXPECT_EQ(load(c.options, &data, 0x7fffffff, ~0ull, c.terminated), EFI_SUCCESS) << host::utf16_to_utf8(c.options);
    EXPECT_EQ(data, c.data) << host::utf16_to_utf8(c.options);
    if (table) {
      free_pages_range(table->size, table->base);
      fw->boot_services()->FreePool(table);
    }
  }
}

// An odd byte at the options' end is not a unit: "initrd=" in 15 bytes of
// "initrd=a" has nothing after it.
TEST_F(Initrd, AnOddOptionsByteIsNotAUnit) {
  boot_volume->files[u"a"] = bytes(1, 1);
  std::u16string text = u"initrd=a";
  fw->set_load_options(text, false);
  fw->loaded_image()->LoadOptionsSize = 15;  // the 16th byte is there, but not counted
  EXPECT_EQ(load_initrd(fw->loaded_image(), 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fw->calls("File.Open"), 0u);
}

TEST_F(Initrd, LoadOptionFilesWantsBothOutPointers) {
  fw->set_load_options(u"initrd=a");
  u64 address = 0, size = 0;
  EXPECT_EQ(load_option_files(fw->loaded_image(), u"initrd=", 14, ~0ull, ~0ull, &address, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(fw->loaded_image(), u"initrd=", 14, ~0ull, ~0ull, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw->calls("File.Open"), 0u);
}

TEST_F(Initrd, EmptyFilesAreNoRamDisk) {
  boot_volume->files[u"a"] = {};
  boot_volume->files[u"b"] = {};
  EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(console(), "");
  expect_only_the_initrd();
}

TEST_F(Initrd, ReadInOneMebibyteChunksUnlessNochunk) {
  boot_volume->files[u"big"] = bytes(9, 3 << 20);
  for (u8 nochunk : {0, 1}) {
    stub_nochunk = nochunk;
    boot_volume->reads.clear();
    std::vector<u8> data;
    EXPECT_EQ(load(u"initrd=big", &data), EFI_SUCCESS);
    EXPECT_EQ(data, bytes(9, 3 << 20));
    std::vector<std::pair<std::u16string, u64>> want(3, {u"BIG", 1 << 20});
    if (nochunk) want = {{u"BIG", 3 << 20}};
    for (auto &w : want) w.first = u"big";
    EXPECT_EQ(boot_volume->reads, want);
    free_pages_range(table->size, table->base);
    fw->boot_services()->FreePool(table);
  }
}

TEST_F(Initrd, ShortReadsAreContinued) {
  boot_volume->files[u"a"] = bytes(5, 10000);
  boot_volume->read_limit = 4096;
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a", &data), EFI_SUCCESS);
  EXPECT_EQ(data, bytes(5, 10000));
  EXPECT_EQ(boot_volume->reads.size(), 3u);
}

// A name that is a device-path text selects its volume; the files may come
// from different volumes, and the protocol is looked up once.
TEST_F(Initrd, ADevicePathTextSelectsTheVolume) {
  auto &other = host::add_volume(*fw, dp_path({volume_node(0xc0)}));
  text->nodes[u"VolC"] = volume_node(0xc0);
  boot_volume->files[u"a"] = bytes(1, 100);
  other.files[u"dir\\b"] = bytes(2, 100);
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a initrd=VolC/\\dir\\b", &data), EFI_SUCCESS);
  EXPECT_EQ(data, concat(bytes(1, 100), bytes(2, 100)));
  EXPECT_EQ(other.open_handles, 0u);
  // The text protocol once, then the two measurement protocols.
  EXPECT_EQ(fw->calls("LocateProtocol"), 3u);
  expect_only_the_initrd();  // the converted paths were freed
}

// With a LoadFile2 publisher the options are not looked at.
TEST_F(Initrd, LoadFile2ComesFirst) {
  auto &lf2 = host::add_load_file2(*fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes(7, 9000));
  boot_volume->files[u"a"] = bytes(1, 10);
  auto &tpm = host::add_tcg2(*fw);
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a", &data), EFI_SUCCESS);
  EXPECT_EQ(data, bytes(7, 9000));
  EXPECT_EQ(console(), loaded_lf2 + measured);
  EXPECT_EQ(fw->calls("File.Open"), 0u);
  EXPECT_EQ(lf2.paths_given, std::vector<std::vector<u8>>(2, host::dp_end()));
  ASSERT_EQ(tpm.handed.size(), 1u);
  EXPECT_EQ(tpm.handed[0].data, bytes(7, 9000));
  expect_only_the_initrd();
}

// LoadFile2's RAM disk goes below the hard limit: the soft one is not
// tried (here nothing lies below it).
TEST_F(Initrd, LoadFile2IsPlacedBelowTheHardLimit) {
  host::add_load_file2(*fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes(7, 9000));
  std::vector<u8> data;
  EXPECT_EQ(load(u"", &data, 0, 0x7fffffff), EFI_SUCCESS);
  EXPECT_EQ(data, bytes(7, 9000));
  ASSERT_NE(table, nullptr);
  EXPECT_LE(table->base + table->size, 0x80000000u);
  EXPECT_EQ(fw->calls("AllocatePages"), 1u);
}

TEST_F(Initrd, OnTheHandoverRoadsOnlyLoadFile2) {
  boot_volume->files[u"a"] = bytes(1, 10);
  fw->set_load_options(u"initrd=a");
  EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fw->calls("File.Open"), 0u);

  host::add_load_file2(*fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes(7, 10));
  EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 10u);
}

TEST_F(Initrd, NoinitrdLoadsNothing) {
  host::add_load_file2(*fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes(7, 10));
  stub_noinitrd = 1;
  EXPECT_EQ(load(u"initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fw->call_log(), std::vector<std::string>{});
}

TEST_F(Initrd, FilesAreMeasured) {
  auto &tpm = host::add_tcg2(*fw);
  boot_volume->files[u"a"] = bytes(1, 10);
  boot_volume->files[u"b"] = bytes(2, 10);
  EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
  EXPECT_EQ(console(), loaded_files + measured);
  ASSERT_EQ(tpm.handed.size(), 1u);
  EXPECT_EQ(tpm.handed[0].data, concat(bytes(1, 10), bytes(2, 10)));
}

// The buffer lies below the soft limit where it fits, else below the hard
// one; a soft limit at or above the hard one is not tried.
TEST_F(Initrd, SoftAndHardLimits) {
  boot_volume->files[u"a"] = bytes(1, 3 << 20);
  struct {
    u64 soft, hard;
    u64 below;
    unsigned allocations;
  } cases[] = {
      {0x7fffffff, ~0ull, 0x80000000, 1},
      {0x1fffff, 0x3fffffff, 0x40000000, 2},  // nothing below 2 MiB holds 3 MiB
      {0x3fffffff, 0x20000000, 0x20000000, 1},
  };
  for (auto c : cases) {
    unsigned before = fw->calls("AllocatePages");
    EXPECT_EQ(load(u"initrd=a", nullptr, c.soft, c.hard), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_LE(table->base + table->size, c.below);
    if (c.allocations == 2) { EXPECT_GT(table->base, c.soft) << "the hard limit's try"; }
    EXPECT_EQ(fw->calls("AllocatePages") - before, c.allocations);
    free_pages_range(table->size, table->base);
    fw->boot_services()->FreePool(table);
  }
}

// The buffer grows only when the total needs another page, by one new
// allocation and one copy.
TEST_F(Initrd, TheBufferGrowsByWholePages) {
  boot_volume->files[u"a"] = bytes(1, 4000);
  boot_volume->files[u"b"] = bytes(2, 96);   // 4096: still one page
  boot_volume->files[u"c"] = bytes(3, 1);    // a second page
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a initrd=b initrd=c", &data), EFI_SUCCESS);
  EXPECT_EQ(data, concat(concat(bytes(1, 4000), bytes(2, 96)), bytes(3, 1)));
  EXPECT_EQ(fw->calls("AllocatePages"), 2u);
  EXPECT_EQ(fw->calls("FreePages"), 1u);
  expect_only_the_initrd();
}

// Every failure: its own message, then the common one, and nothing left
// allocated or open. The files road loads "a" (10 bytes) from the image's
// volume unless the case changes that.
TEST_F(Initrd, Failures) {
  const std::string failed = "EFI stub: ERROR: Failed to load initrd: ";
  auto lf2 = [](Initrd *t) {
    host::add_load_file2(*t->fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes(7, 10));
  };
  struct {
    const char *what;
    std::function<void(Initrd *)> script;
    std::u16string options;
    efi_status status;
    std::string message;
  } cases[] = {
      {"the volume does not open", [](Initrd *t) { t->fw->fail("SimpleFileSystem.OpenVolume", 1, EFI_DEVICE_ERROR); },
       u"initrd=a", EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to open volume\r\n" + failed + "0x8000000000000007\r\n"},
      {"the image's device has no file system: no RAM disk",
       [](Initrd *t) { t->fw->loaded_image()->DeviceHandle = t->fw->new_handle(); }, u"initrd=a", EFI_SUCCESS,
       "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
      {"no such file", nullptr, u"initrd=missing", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: missing\r\n" + failed + "0x800000000000000e\r\n"},
      {"no file information", [](Initrd *t) { t->fw->fail("File.GetInfo", 1, EFI_DEVICE_ERROR); }, u"initrd=a",
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n" + failed + "0x8000000000000007\r\n"},
      {"no memory", [](Initrd *t) { t->fw->fail_always("AllocatePages", EFI_OUT_OF_RESOURCES); }, u"initrd=a",
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed + "0x8000000000000009\r\n"},
      {"a read fails", [](Initrd *t) { t->fw->fail("File.Read", 1, EFI_DEVICE_ERROR); }, u"initrd=a",
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n" + failed + "0x8000000000000007\r\n"},
      {"a read of no bytes before the end", [](Initrd *t) {
         t->boot_volume->read_limit = 4;
         t->boot_volume->stall_at = 4;
       }, u"initrd=a",
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n" + failed + "0x8000000000000007\r\n"},
      {"sizes whose sum wraps",
       [](Initrd *t) {
         t->boot_volume->files[u"b"] = bytes(2, 4096);
         t->boot_volume->reported_size[u"b"] = ~0ull - 5;
       },
       u"initrd=a initrd=b", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed + "0x8000000000000009\r\n"},
      {"a total above the hard limit",
       [](Initrd *t) { t->boot_volume->reported_size[u"a"] = 0x1000000000000; }, u"initrd=a", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed + "0x8000000000000009\r\n"},
      {"a device-path text without a file", nullptr, u"initrd=VolB", EFI_LOAD_ERROR,
       "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n" + failed + "0x8000000000000001\r\n"},
      {"a file-path name that does not fit its field",
       [](Initrd *t) { t->text->nodes[u"Long"] = dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, std::vector<u8>(512, 'x')); },
       u"initrd=VolB/Long", EFI_LOAD_ERROR, failed + "0x8000000000000001\r\n"},
      {"LoadFile2 answers the size query wrongly",
       [&](Initrd *t) {
         lf2(t);
         t->fw->fail("LoadFile2.LoadFile", 1, EFI_SUCCESS);
       },
       u"", EFI_LOAD_ERROR, failed + "0x8000000000000001\r\n"},
      {"LoadFile2 fails to load",
       [&](Initrd *t) {
         lf2(t);
         t->fw->fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
       },
       u"", EFI_LOAD_ERROR, failed + "0x8000000000000001\r\n"},
      {"LoadFile2 claims more bytes than its buffer holds",
       [&](Initrd *t) {
         auto &lf = host::add_load_file2(*t->fw, dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}),
                                         bytes(7, 10));
         void *iface = nullptr;
         t->fw->boot_services()->HandleProtocol(lf.handle, &load_file2_protocol_guid, &iface);
         auto *protocol = static_cast<efi_load_file2_protocol *>(iface);
         static decltype(protocol->LoadFile) real;
         real = protocol->LoadFile;
         protocol->LoadFile = [](efi_load_file2_protocol *self, efi_device_path_protocol *path, bool policy,
                                 u64 *size, void *buffer) EFI_ABI -> efi_status {
           efi_status s = real(self, path, policy, size, buffer);
           if (s == EFI_SUCCESS) *size += 1;
           return s;
         };
       },
       u"", EFI_LOAD_ERROR, failed + "0x8000000000000001\r\n"},
      {"no memory for LoadFile2's file",
       [&](Initrd *t) {
         lf2(t);
         t->fw->fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
       },
       u"", EFI_OUT_OF_RESOURCES, failed + "0x8000000000000009\r\n"},
      {"no memory for the table", [](Initrd *t) { t->fw->fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       u"initrd=a", EFI_OUT_OF_RESOURCES, loaded_files + failed + "0x8000000000000009\r\n"},
      {"the table is not installed",
       [](Initrd *t) { t->fw->fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); }, u"initrd=a",
       EFI_OUT_OF_RESOURCES, loaded_files + failed + "0x8000000000000009\r\n"},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    boot_volume->files[u"a"] = bytes(1, 10);
    if (c.script) c.script(this);
    EXPECT_EQ(load(c.options), c.status) << c.what;
    EXPECT_EQ(console(), c.message) << c.what;
    EXPECT_EQ(table, nullptr) << c.what;
    EXPECT_EQ(live(), std::vector<host::allocation>{}) << c.what;
    EXPECT_EQ(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID), nullptr) << c.what;
  }
}

TEST_F(Initrd, AFailedMeasurementDoesNotStopTheLoad) {
  host::add_tcg2(*fw);
  fw->fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  boot_volume->files[u"a"] = bytes(1, 10);
  EXPECT_EQ(load(u"initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(console(), loaded_files + "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
  expect_only_the_initrd();
}

// A converted path of null (the firmware could not convert the text) is
// not handed to LocateDevicePath: the name is looked for on the image's
// volume.
TEST_F(Initrd, ANullConvertedPathFallsBackToTheImageVolume) {
  text->answer_null = true;
  boot_volume->files[u"a"] = bytes(1, 10);
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a", &data), EFI_SUCCESS);
  EXPECT_EQ(data, bytes(1, 10));
  EXPECT_EQ(fw->calls("LocateDevicePath"), 1u) << "only the LoadFile2 lookup";
}

TEST_F(Initrd, WithoutTheDevicePathTextProtocolNamesAreOnTheImageVolume) {
  fw->uninstall(text->handle, device_path_from_text_protocol_guid);
  boot_volume->files[u"a"] = bytes(1, 10);
  boot_volume->files[u"b"] = bytes(2, 10);
  std::vector<u8> data;
  EXPECT_EQ(load(u"initrd=a initrd=b", &data), EFI_SUCCESS);
  EXPECT_EQ(data, concat(bytes(1, 10), bytes(2, 10)));
  EXPECT_EQ(fw->calls("DevicePathFromText.ConvertTextToDevicePath"), 0u);
}

TEST(FilePathNodeName, TakesTheNameOrRefusesTheNode) {
  auto node = [](u8 type, u8 subtype, u16 length, const std::vector<u8> &body) {
    std::vector<u8> n{type, subtype, (u8)length, (u8)(length >> 8)};
    n.insert(n.end(), body.begin(), body.end());
    n.resize(n.size() + 600, 0x41);  // bytes that follow the node
    return n;
  };
  auto units = [](const std::u16string &s, bool terminated) {
    std::vector<u8> b;
    for (char16_t c : s) b.insert(b.end(), {(u8)c, (u8)(c >> 8)});
    if (terminated) b.insert(b.end(), {0, 0});
    return b;
  };
  std::u16string n255(255, u'x'), n256(256, u'y');
  struct {
    const char *what;
    std::vector<u8> node;
    efi_status status;
    std::u16string name;
  } cases[] = {
      {"a name", node(4, 4, 4 + 12, units(u"a.img", true)), EFI_SUCCESS, u"a.img"},
      {"a name without its terminator", node(4, 4, 4 + 10, units(u"a.img", false)), EFI_SUCCESS, u"a.img"},
      {"an empty node", node(4, 4, 4, {}), EFI_SUCCESS, u""},
      {"an odd byte is not a unit", node(4, 4, 4 + 3, units(u"ab", false)), EFI_SUCCESS, u"a"},
      {"255 units and the terminator fit", node(4, 4, 4 + 512, units(n255, true)), EFI_SUCCESS, n255},
      {"256 units do not", node(4, 4, 4 + 512, units(n256, false)), EFI_LOAD_ERROR, u""},
      {"nor 256 units in a longer node", node(4, 4, 4 + 514, units(n256, true)), EFI_LOAD_ERROR, u""},
      {"a node shorter than its head", node(4, 4, 3, {}), EFI_LOAD_ERROR, u""},
      {"a node shorter than its head, a name behind it", node(4, 4, 2, units(u"a", true)), EFI_LOAD_ERROR, u""},
      {"another kind of node", node(4, 3, 20, std::vector<u8>(16, 0)), EFI_LOAD_ERROR, u""},
      {"an end node", node(0x7f, 0xff, 4, {}), EFI_LOAD_ERROR, u""},
  };
  for (const auto &c : cases) {
    efi_char16 name[file_name_units + 8];
    std::fill(std::begin(name), std::end(name), u'?');
    u8 type, subtype;
    EXPECT_EQ(file_path_node_name(c.node.data(), name, &type, &subtype), c.status) << c.what;
    EXPECT_EQ(type, c.node[0]);
    EXPECT_EQ(subtype, c.node[1]);
    if (c.status == EFI_SUCCESS) { EXPECT_EQ(std::u16string(name), c.name) << c.what; }
    EXPECT_EQ(name[file_name_units], u'?') << c.what << ": nothing written past the field";
  }
}

}  // namespace
}  // namespace boot::test
