// The stub's main routine from the system table's check to the jump into the
// kernel: every step that can fail, with its messages in order and the
// status the firmware gets back, the level each message is printed at, what
// the PE road's block holds, what the steps for the kernel leave behind, and
// that a failed run leaves nothing behind but pages made read-only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "boot/layout.h"
#include "boot_globals.h"
#include "cc/cc_builders.h"
#include "cc_globals.h"
#include "ccguest/sev_setup.h"
#include "decompressor/bump_heap.h"
#include "decompressor/paging_switch.h"
#include "efistub/stub_main.h"
#include "elf_fixture.h"
#include "efistub/initrd.h"
#include "firmware/apple.h"
#include "firmware/device_path.h"
#include "firmware/file_system.h"
#include "firmware/load_file2.h"
#include "firmware/graphics_output.h"
#include "firmware/measurement.h"
#include "firmware/memory_protection.h"
#include "firmware/rng.h"
#include "firmware_fixture.h"
#include "kernel_payload.h"
#include "setup_data_list.h"

namespace boot::test {
namespace {

constexpr u64 ENTRY_OFFSET = 0x40;
constexpr const char *FINAL = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

efi_guid cc_blob_guid() {
  efi_guid g;
  std::copy(host::cc::CC_BLOB_TABLE_GUID.begin(), host::cc::CC_BLOB_TABLE_GUID.end(), g.b);
  return g;
}

// The paging-depth switch's calls into the trampoline: the new top-level
// table of each.
std::vector<u64> trampoline_tables;
void record_trampoline_call(u64, u64 top_table) { trampoline_tables.push_back(top_table); }

// A kernel of one 0x100-byte segment at 16 MiB, entered 0x40 into it, with
// empty relocation lists.
std::vector<u8> small_kernel() {
  fixture::elf_description d;
  d.entry = 0x1000000 + ENTRY_OFFSET;
  fixture::segment text;
  text.bytes.assign(0x100, 0x90);
  d.segments = {text};
  std::vector<u8> file = fixture::build_elf(d);
  file.resize(file.size() + 8, 0);  // the two lists, each just its terminator
  return file;
}

struct outcome {
  enum kind_t { exited, kernel, halted } kind;
  efi_status status = 0;     // exited: what Exit received
  std::string stop = {};     // halted: the message on the serial console
  u64 entry = 0;             // kernel: where it was entered
  boot_params *block = nullptr;
};

class StubMain : public FirmwareTest {
 public:
  // The table cases below arrange the firmware through the fixture.
  using FirmwareTest::fw;

 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    reset_processor_state();
    reset_cc_globals();
    trampoline_tables.clear();
    host_trampoline_hook = record_trampoline_call;
    serial_console_port = 0;
    console_screen = {};
    active_boot_params = nullptr;
    bump_heap_start = bump_heap_end = bump_heap_next = 0;
    bump_heap_live = 0;
    host::fake().set_cpuid(0, 0, {1, 0, 0, 0});
    host::fake().set_cpuid(1, 0, {0, 0, 0, 1u << 4});  // a TSC, so the entropy does not wait on a timer
    kernel_file = small_kernel();
    use_payload(tools::compress_payload(kernel_file, 3));
    kernel_footprint = 0x200000;
    kernel_text_size = 0x1000;
    kernel_inittext_offset = 0x100000;
    kernel_inittext_size = 0x1000;
    reloc_limit = 0x100;
    fw->set_load_options(u"console=ttyS0 pe_road");
  }
  void TearDown() override {
    host_trampoline_hook = nullptr;
    reset_cc_globals();
    FirmwareTest::TearDown();
  }

 public:
  void use_payload(std::vector<u8> bytes) {
    payload = std::move(bytes);
    compressed_payload = payload.data();
    payload_compressed_size = (u32)payload.size();
    payload_decompressed_size = (u32)kernel_file.size();
  }
  void with_5level_processor() {
    host::fake().set_cpuid(0, 0, {7, 0, 0, 0});
    host::fake().set_cpuid(7, 0, {0, 0, 1u << 16, 0});
  }
  void with_corrupt_payload() {
    std::vector<u8> corrupt = payload;
    corrupt[0] ^= 0xff;
    use_payload(corrupt);
  }
  void with_failing_memory_acceptance() {
    static auto invoke = [](efi_memory_acceptance_protocol *) EFI_ABI -> efi_status {
      host::fake_firmware::current().enter("MemoryAcceptance.Invoke");
      return EFI_DEVICE_ERROR;
    };
    auto *protocol = fw->make<efi_memory_acceptance_protocol>();
    protocol->Invoke = +invoke;
    fw->install(fw->new_handle(), memory_acceptance_protocol_guid, protocol);
  }
  // The RAM disk through LoadFile2, or as the file that "initrd=" names
  // after these load options.
  void with_ramdisk(bool files, const std::vector<u8> &bytes, const std::u16string &options = u"console=ttyS0") {
    fw->set_load_options(files ? options + u" initrd=initrd.img" : options);
    if (!files) {
      host::add_load_file2(*fw, host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}), bytes);
      return;
    }
    auto &volume = host::add_volume(*fw, host::dp_path({host::dp_node(HARDWARE_DEVICE_PATH, 4, {0xb0})}));
    volume.files[u"initrd.img"] = bytes;
    fw->loaded_image()->DeviceHandle = volume.handle;
  }
  // A guest with SEV (encryption bit 51) whose status word holds these bits.
  static void with_sev(u64 status) {
    host::fake().set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
    host::fake().set_cpuid(0x8000001f, 0, {1u << 1, 51, 0, 0});
    host::fake().msrs[MSR_SEV_STATUS] = status;
  }


 protected:
  outcome run(boot_params *block = nullptr) {
    try {
      efi_stub_entry(fw->image_handle(), fw->handed_system_table(), block);
    } catch (const host::firmware_exit &e) {
      return {outcome::exited, e.status};
    } catch (const host::kernel_entered &k) {
      return {outcome::kernel, 0, "", k.entry, k.block};
    } catch (const host::fatal_stop &stop) {
      return {outcome::halted, 0, stop.message};
    } catch (const host::halted &) {
      return {outcome::halted};
    }
    ADD_FAILURE() << "efi_stub_entry returned";
    return {outcome::halted};
  }
  // A fresh firmware and processor, arranged, then the routine.
  outcome run_arranged(const std::function<void(StubMain &)> &arrange) {
    TearDown();
    SetUp();
    arrange(*this);
    return run();
  }

 public:
  std::vector<u8> kernel_file, payload;
};

// Every failing step, in the routine's order: its own message, then from
// the trampoline step on the final one, and the status; nothing the run
// allocated stays behind but pages the firmware made read-only.
TEST_F(StubMain, EachFailingStepPrintsItsMessagesAndExitsWithItsStatus) {
  struct step_case {
    const char *step;
    std::function<void(StubMain &)> arrange;
    std::string messages;
    efi_status status;
    // Pages that stay: those whose protection the memory-attribute protocol
    // changed ({memory type, bytes}).
    std::vector<std::pair<u32, u64>> kept = {};
  };
  const step_case cases[] = {
      {"wrong system-table signature", [](StubMain &t) { t.fw->system_table()->Hdr.Signature ^= 1; }, "",
       EFI_INVALID_PARAMETER},
      {"loaded image not opened", [](StubMain &t) { t.fw->fail("HandleProtocol", 1, EFI_UNSUPPORTED); },
       "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", EFI_UNSUPPORTED},
      {"no block page", [](StubMain &t) { t.fw->fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }, "",
       EFI_OUT_OF_RESOURCES},
      {"no command line", [](StubMain &t) { t.fw->fail("AllocatePool", 1, EFI_DEVICE_ERROR); }, "",
       EFI_OUT_OF_RESOURCES},
      {"unsupported SEV-SNP features",
       // An SNP guest (status bit 2) with a feature the image does not
       // support (bit 3).
       [](StubMain &) { with_sev(0xc); },
       "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n", EFI_UNSUPPORTED},
      {"no trampoline page",
       [](StubMain &t) {
         t.with_5level_processor();
         t.fw->fail("AllocatePages", 2, EFI_NOT_FOUND);
       },
       std::string("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n") + FINAL, EFI_NOT_FOUND},
      {"options not parsed", [](StubMain &t) { t.fw->fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
       std::string("EFI stub: ERROR: Failed to parse options\r\n") + FINAL, EFI_OUT_OF_RESOURCES},
      {"no kernel buffer", [](StubMain &t) { t.fw->fail("AllocatePages", 2, EFI_NOT_FOUND); },
       std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + FINAL, EFI_NOT_FOUND},
      {"kernel not unpacked", [](StubMain &t) { t.with_corrupt_payload(); },
       std::string("EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n"
                   "EFI stub: ERROR: Failed to decompress kernel\r\n") +
           FINAL,
       EFI_LOAD_ERROR},
      {"kernel text not protected",
       [](StubMain &t) {
         host::add_memory_attribute_protocol(*t.fw);
         t.fw->fail("MemoryAttribute.SetMemoryAttributes", 1, EFI_ACCESS_DENIED);
       },
       std::string("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
                   "EFI stub: ERROR: Failed to decompress kernel\r\n") +
           FINAL,
       EFI_ACCESS_DENIED, {{EfiLoaderCode, 0x200000}}},
      {"kernel text protected, then no initial RAM disk",
       [](StubMain &t) {
         host::add_memory_attribute_protocol(*t.fw);
         host::add_load_file2(*t.fw, host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}),
                              std::vector<u8>(0x3000, 7));
         t.fw->fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
       },
       std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") + FINAL, EFI_LOAD_ERROR,
       {{EfiLoaderCode, 0x200000}}},
      {"trampoline protected, then options not parsed",
       [](StubMain &t) {
         t.with_5level_processor();
         host::add_memory_attribute_protocol(*t.fw);
         t.fw->fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
       },
       std::string("EFI stub: ERROR: Failed to parse options\r\n") + FINAL, EFI_OUT_OF_RESOURCES,
       {{EfiLoaderData, 0x2000}}},
      {"initial RAM disk not loaded",
       [](StubMain &t) {
         host::add_load_file2(*t.fw, host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}),
                              std::vector<u8>(0x3000, 7));
         t.fw->fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
       },
       std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") + FINAL, EFI_LOAD_ERROR},
      // Pages refused for another reason than room: the kernel's buffer is
      // not given back for a second try. (AllocatePages: the block, the
      // kernel's buffer, the RAM disk, then on a second try the RAM disk and
      // the kernel's buffer again.)
      {"no pages for the initial RAM disk, with room",
       [](StubMain &t) {
         t.with_ramdisk(false, std::vector<u8>(0x3000, 7));
         t.fw->fail("AllocatePages", 3, EFI_NOT_FOUND);
       },
       std::string("EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n") + FINAL, EFI_NOT_FOUND},
      {"no pages for the initial RAM disk's files, with room",
       [](StubMain &t) {
         t.with_ramdisk(true, std::vector<u8>(0x3000, 7));
         t.fw->fail("AllocatePages", 3, EFI_NOT_FOUND);
       },
       std::string("EFI stub: ERROR: Failed to allocate memory for files\r\n"
                   "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n") +
           FINAL,
       EFI_NOT_FOUND},
      // No room for the RAM disk beside the kernel's buffer: it goes back,
      // and what fails on the second try is told as on the first.
      {"initial RAM disk not loaded on the second try",
       [](StubMain &t) {
         t.with_ramdisk(false, std::vector<u8>(0x3000, 7));
         t.fw->fail("AllocatePages", 3, EFI_OUT_OF_RESOURCES);
         t.fw->fail("LoadFile2.LoadFile", 3, EFI_DEVICE_ERROR);
       },
       std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") + FINAL, EFI_LOAD_ERROR},
      {"no kernel buffer beside the RAM disk, with room",
       [](StubMain &t) {
         t.with_ramdisk(false, std::vector<u8>(0x3000, 7));
         t.fw->fail("AllocatePages", 3, EFI_OUT_OF_RESOURCES);
         t.fw->fail("AllocatePages", 5, EFI_NOT_FOUND);
       },
       std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + FINAL, EFI_NOT_FOUND},
      {"kernel text protected, then not unpacked again beside the RAM disk",
       [](StubMain &t) {
         host::add_memory_attribute_protocol(*t.fw);
         t.with_ramdisk(false, std::vector<u8>(0x3000, 7));
         t.fw->fail("AllocatePages", 3, EFI_OUT_OF_RESOURCES);
         // The payload turns bad once the kernel's buffer went back.
         t.fw->on_call("LoadFile2.LoadFile", [&t](unsigned n) {
           if (n == 2) t.with_corrupt_payload();
         });
       },
       std::string("EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n"
                   "EFI stub: ERROR: Failed to decompress kernel\r\n") +
           FINAL,
       EFI_LOAD_ERROR},
      {"boot services not left",
       [](StubMain &t) { t.fw->fail("GetMemoryMap", 3, EFI_DEVICE_ERROR); },
       std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + FINAL, EFI_LOAD_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    outcome o = run_arranged(c.arrange);
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(console(), c.messages);
    std::vector<std::pair<u32, u64>> kept;
    for (const auto &a : live()) kept.push_back({a.memory_type, a.bytes});
    EXPECT_EQ(kept, c.kept);
  }
}

// Each message the routine prints, at its own level: shown while the
// threshold lies just above that level, hidden once it reaches it. The
// failure table above compares text at the default threshold only, where a
// warning printed as an error would look the same.
TEST_F(StubMain, EachMessageIsShownBelowTheThresholdAndHiddenAtIt) {
  static const efi_char16 ami[] = u"American Megatrends";
  struct level_case {
    const char *step;
    std::string message;  // as printed, after the prefix
    s32 level;
    std::function<void(StubMain &)> arrange;
  };
  const level_case cases[] = {
      {"loaded image not opened", "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", 3,
       [](StubMain &t) { t.fw->fail("HandleProtocol", 1, EFI_UNSUPPORTED); }},
      {"unsupported SEV-SNP features", "ERROR: Unsupported SEV-SNP features detected: 0x8\r\n", 3,
       [](StubMain &) { with_sev(0xc); }},
      {"DXE services signature", "WARNING: Ignoring DXE services table: invalid signature\r\n", 4,
       [](StubMain &t) { host::add_dxe_services(*t.fw, {})->Hdr.Signature ^= 1; }},
      {"no trampoline page", "ERROR: efi_setup_5level_paging() failed!\r\n", 3,
       [](StubMain &t) {
         t.with_5level_processor();
         t.fw->fail("AllocatePages", 2, EFI_NOT_FOUND);
       }},
      {"options not parsed", "ERROR: Failed to parse options\r\n", 3,
       [](StubMain &t) { t.fw->fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); }},
      {"old firmware", "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n", 7,
       [](StubMain &t) {
         t.fw->system_table()->Hdr.Revision = 0x20000;
         t.fw->system_table()->FirmwareVendor = const_cast<efi_char16 *>(ami);
       }},
      {"memory-limit word", "mem= detected on the kernel command line - disabling physical KASLR\r\n", 6,
       [](StubMain &t) { t.fw->set_load_options(u"console=ttyS0 mem=1G"); }},
      {"no kernel buffer", "ERROR: Failed to decompress kernel\r\n", 3,
       [](StubMain &t) { t.fw->fail("AllocatePages", 2, EFI_NOT_FOUND); }},
      {"kernel not unpacked: the callback",
       "WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n", 4,
       [](StubMain &t) { t.with_corrupt_payload(); }},
      {"kernel not unpacked", "ERROR: Failed to decompress kernel\r\n", 3,
       [](StubMain &t) { t.with_corrupt_payload(); }},
      {"kernel text not protected", "ERROR: Failed to decompress kernel\r\n", 3,
       [](StubMain &t) {
         host::add_memory_attribute_protocol(*t.fw);
         t.fw->fail("MemoryAttribute.SetMemoryAttributes", 1, EFI_ACCESS_DENIED);
       }},
      {"memory acceptance", "ERROR: Memory acceptance protocol failed\r\n", 3,
       [](StubMain &t) { t.with_failing_memory_acceptance(); }},
      {"boot services not left", "ERROR: exit_boot() failed!\r\n", 3,
       [](StubMain &t) { t.fw->fail("GetMemoryMap", 3, EFI_DEVICE_ERROR); }},
      {"boot services not left: the final message", "ERROR: efi_stub_entry() failed!\r\n", 3,
       [](StubMain &t) { t.fw->fail("GetMemoryMap", 3, EFI_DEVICE_ERROR); }},
  };
  for (const auto &c : cases) {
    for (s32 threshold : {c.level + 1, c.level}) {
      SCOPED_TRACE(::testing::Message() << c.step << ", threshold " << threshold);
      run_arranged([&](StubMain &t) {
        c.arrange(t);
        stub_log_level = threshold;
      });
      const bool shown = threshold > c.level;
      EXPECT_EQ(console().find(c.message) != std::string::npos, shown);
      if (shown) { EXPECT_NE(console().find("EFI stub: " + c.message), std::string::npos); }
    }
  }
}

// The steps whose work only the kernel or the firmware sees later: each
// leaves its mark on the firmware's variables, its configuration tables or
// the processor.
TEST_F(StubMain, EachStepForTheKernelLeavesItsMark) {
  struct step_case {
    const char *step;
    std::function<void(StubMain &)> arrange;
    std::function<void(StubMain &, const outcome &)> check;
  };
  const step_case cases[] = {
      {"the memory-overwrite request",
       [](StubMain &t) {
         // As firmware with the platform-reset mitigation keeps it: one byte,
         // non-volatile, boot-service and runtime access, clear.
         t.fw->set_variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid, 7, {0});
       },
       [](StubMain &t, const outcome &) {
         EXPECT_EQ(t.fw->variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid),
                   std::vector<u8>{1});
       }},
      {"the random seed", [](StubMain &t) { host::add_rng(*t.fw); },
       [](StubMain &t, const outcome &) {
         const auto *table = static_cast<const u32 *>(t.fw->config_table(boot_seed_table_guid));
         ASSERT_NE(table, nullptr);
         EXPECT_EQ(table[0], 32u);
       }},
      {"the event log", [](StubMain &t) { host::add_tcg2(*t.fw); },
       [](StubMain &t, const outcome &) {
         const auto *table = static_cast<const u8 *>(t.fw->config_table(event_log_table_guid));
         ASSERT_NE(table, nullptr);
         EXPECT_EQ(table[8], EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
       }},
      {"the confidential-guest set-up", [](StubMain &) { with_sev(1); },
       [](StubMain &, const outcome &) {
         EXPECT_EQ(encryption_mask, 1ull << 51);
         EXPECT_EQ(sev_status_value, 1u);
       }},
      {"the confidential-guest blob",
       // A guest that could be encrypted but is not, on firmware that
       // publishes the blob: the block names it for the kernel.
       [](StubMain &t) {
         with_sev(0);
         std::vector<u8> cpuid_table = host::cc::cpuid_table_bytes({{0x8000001f, 0, 0, 0, 1u << 1, 51, 0, 0}});
         cpuid_table.resize(0x1000);
         host::cc::cc_blob_fields blob;
         blob.cpuid_table_addr = reinterpret_cast<u64>(t.fw->firmware_copy(cpuid_table));
         t.fw->set_config_table(cc_blob_guid(), t.fw->firmware_copy(host::cc::cc_blob_bytes(blob)));
       },
       [](StubMain &t, const outcome &o) {
         EXPECT_EQ(o.block->cc_blob_address, reinterpret_cast<u64>(t.fw->config_table(cc_blob_guid())));
       }},
      {"the paging-depth switch",
       // Firmware on 4-level paging, a processor with 5-level paging, no
       // no5lvl: the kernel gets 5-level paging over the firmware's tables.
       [](StubMain &t) { t.with_5level_processor(); },
       [](StubMain &, const outcome &) {
         ASSERT_NE(paging_trampoline_page, 0u);
         EXPECT_EQ(trampoline_tables, std::vector<u64>{paging_trampoline_page + 0x1000});
       }},
      {"the paging-depth switch in an encrypted guest",
       // The firmware's top table carries the encryption bit, which the
       // guest's set-up names before the switch reads the table's address.
       [](StubMain &t) {
         with_sev(1);
         t.with_5level_processor();
         host::fake().cr3 = reinterpret_cast<u64>(t.fw->firmware_memory(0x1000, 0x1000)) | 1ull << 51;
       },
       [](StubMain &, const outcome &) {
         ASSERT_EQ(trampoline_tables, std::vector<u64>{paging_trampoline_page + 0x1000});
         const u64 level4 = host::fake().cr3 & ~(1ull << 51);
         EXPECT_EQ(*reinterpret_cast<const u64 *>(paging_trampoline_page + 0x1000), level4 | 0x67);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    outcome o = run_arranged(c.arrange);
    ASSERT_EQ(o.kind, outcome::kernel);
    c.check(*this, o);
  }
}

class StubMain32 : public ThirtyTwoBit<StubMain> {};

TEST_F(StubMain32, TheExitStatusIsNarrowed) {
  fw->handed_system_table()->Hdr.Signature ^= 1;
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, 0x80000002u);
  struct {
    efi_status status;
    u64 narrowed;
  } cases[] = {{EFI_SUCCESS, 0}, {EFI_LOAD_ERROR, 0x80000001}, {EFI_OUT_OF_RESOURCES, 0x80000009}, {4, 4}};
  for (const auto &c : cases) {
    try {
      stub_exit(fw->image_handle(), c.status);
    } catch (const host::firmware_exit &e) {
      EXPECT_EQ(e.status, c.narrowed) << std::hex << c.status;
    }
  }
}

// The PE road on 32-bit firmware whose map holds far more memory above
// 4 GiB than below: the block, the command line, the RAM disk and the
// kernel buffer all lie below 4 GiB, the kernel text is protected through
// the memory-attribute protocol's 32-bit form, and efi_info says EL32.
TEST_F(StubMain32, ThePeRoadKeepsEverythingBelowFourGiB) {
  constexpr u64 GiB = 1ull << 30;
  fw->set_memory(EfiConventionalMemory, 4 * GiB, 60 * GiB);
  host::add_rng(*fw);
  host::add_memory_attribute_protocol(*fw);
  host::add_load_file2(*fw, host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}),
                       std::vector<u8>(0x3000, 7));
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::kernel);
  for (const auto &a : live()) EXPECT_LE(a.address + a.bytes, 4 * GiB) << std::hex << a.address;
  const boot_params *block = o.block;
  EXPECT_LT((u64)block, 4 * GiB);
  EXPECT_EQ(block->ext_cmd_line_ptr, 0u);
  EXPECT_STREQ(reinterpret_cast<const char *>((u64)block->hdr.cmd_line_ptr), "console=ttyS0 pe_road");
  EXPECT_EQ(block->ext_ramdisk_image, 0u);
  EXPECT_EQ(block->hdr.ramdisk_size, 0x3000u);
  EXPECT_EQ(block->efi_info.efi_loader_signature, EFI32_LOADER_SIGNATURE);
  EXPECT_EQ(block->efi_info.efi_systab, (u32)(u64)fw->handed_system_table());
  EXPECT_EQ(host::memory_attribute_changes().size(), 4u);  // text and init text: read-only, then executable
}

TEST_F(StubMain, AnExitTheFirmwareRefusesEndsInAHalt) {
  fw->fail("Exit", 1, EFI_INVALID_PARAMETER);
  fw->system_table()->Hdr.Signature ^= 1;
  EXPECT_EQ(run().kind, outcome::halted);
}

TEST_F(StubMain, TheDecompressionFailureReleasesTheKernelBuffer) {
  std::vector<u8> corrupt = payload;
  corrupt[corrupt.size() / 2] ^= 0x55;
  use_payload(corrupt);
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  bool kernel_buffer_allocated = false, kernel_buffer_freed = false;
  for (const auto &a : fw->allocation_log())
    if (a.kind == host::allocation::pages && a.memory_type == EfiLoaderCode && a.bytes == 0x200000)
      kernel_buffer_allocated = true;
  EXPECT_TRUE(kernel_buffer_allocated);
  for (const auto &a : live()) kernel_buffer_freed |= a.memory_type == EfiLoaderCode;
  EXPECT_FALSE(kernel_buffer_freed);
  EXPECT_NE(console().find("EFI stub: WARNING: Decompression failed: "), std::string::npos);
}

// Once ExitBootServices has been called the firmware can no longer print or
// take the image back: a failure from then on stops the machine with its
// message on the serial console.
TEST_F(StubMain, AfterExitBootServicesAFailureHaltsWithoutTheFirmware) {
  struct {
    const char *step;
    std::function<void(StubMain &)> arrange;
    const char *stop;
  } cases[] = {
      {"both exits refused",
       [](StubMain &t) { t.fw->fail_always("ExitBootServices", EFI_INVALID_PARAMETER); },
       "ERROR: exit_boot() failed!"},
      {"the final map outgrows the E820 table",
       [](StubMain &t) {
         // After the first map, which sized the reserve, the firmware splits
         // low memory into 140 ranges of alternating kinds.
         t.fw->on_call("GetMemoryMap", [&t](unsigned n) {
           if (n != 5) return;
           for (u64 i = 0; i < 140; i++)
             t.fw->set_memory(i % 2 ? EfiACPIMemoryNVS : EfiACPIReclaimMemory, 0x100000 + i * 0x1000, 0x1000);
         });
       },
       "ERROR: efi_map_to_e820() failed!"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    outcome o = run_arranged(c.arrange);
    EXPECT_EQ(o.kind, outcome::halted);
    EXPECT_EQ(o.stop, c.stop);
    EXPECT_EQ(console().find("efi_stub_entry() failed"), std::string::npos);
    EXPECT_EQ(fw->calls("Exit"), 0u);
  }
}

TEST_F(StubMain, ThePeRoadsBlockHoldsOnlyItsFourHeaderValuesAndWhatLaterStepsWrite) {
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::kernel);
  boot_params *block = o.block;
  ASSERT_NE(block, nullptr);
  const u8 *bytes = reinterpret_cast<const u8 *>(block);

  // Entered at the buffer (the one EfiLoaderCode allocation) plus the ELF
  // entry's offset, with the block the stub made.
  u64 buffer = 0;
  for (const auto &a : live())
    if (a.memory_type == EfiLoaderCode) buffer = a.address;
  EXPECT_EQ(o.entry, buffer + ENTRY_OFFSET);
  EXPECT_EQ(active_boot_params, block);

  const setup_header &h = block->hdr;
  EXPECT_EQ(h.root_flags, 1);
  EXPECT_EQ(h.vid_mode, 0xffff);
  EXPECT_EQ(h.type_of_loader, 0x21);
  EXPECT_EQ(h.initrd_addr_max, 0x7fffffffu);
  u64 cmdline = (u64)block->ext_cmd_line_ptr << 32 | h.cmd_line_ptr;
  EXPECT_STREQ(reinterpret_cast<const char *>(cmdline), "console=ttyS0 pe_road");
  EXPECT_EQ(h.loadflags, KASLR_FLAG);
  EXPECT_EQ(block->secure_boot, 2);
  EXPECT_EQ(block->efi_info.efi_loader_signature, EFI64_LOADER_SIGNATURE);
  EXPECT_GT(block->e820_entries, 0);

  // Every other byte is zero: the image's header was not copied.
  struct field {
    u64 offset, size;
  };
  const field written[] = {
      {offsetof(boot_params, ext_cmd_line_ptr), 4},
      {offsetof(boot_params, efi_info), sizeof(efi_info)},
      {offsetof(boot_params, alt_mem_k), 4},
      {offsetof(boot_params, e820_entries), 1},
      {offsetof(boot_params, secure_boot), 1},
      {offsetof(boot_params, hdr) + offsetof(setup_header, root_flags), 2},
      {offsetof(boot_params, hdr) + offsetof(setup_header, vid_mode), 2},
      {offsetof(boot_params, hdr) + offsetof(setup_header, type_of_loader), 1},
      {offsetof(boot_params, hdr) + offsetof(setup_header, loadflags), 1},
      {offsetof(boot_params, hdr) + offsetof(setup_header, cmd_line_ptr), 4},
      {offsetof(boot_params, hdr) + offsetof(setup_header, initrd_addr_max), 4},
      {offsetof(boot_params, e820_table), block->e820_entries * sizeof(boot_e820_entry)},
  };
  for (u64 i = 0; i < sizeof(boot_params); i++) {
    bool expected_written = false;
    for (const auto &f : written) expected_written |= i >= f.offset && i < f.offset + f.size;
    if (!expected_written) { ASSERT_EQ(bytes[i], 0) << "offset 0x" << std::hex << i; }
  }
}

TEST_F(StubMain, TheRamDiskTheFirmwarePublishesIsDescribedInTheBlock) {
  host::add_load_file2(*fw, host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}),
                       std::vector<u8>(0x3000, 7));
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::kernel);
  const auto *table = static_cast<const initrd_table *>(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ((u64)o.block->ext_ramdisk_image << 32 | o.block->hdr.ramdisk_image, table->base);
  EXPECT_EQ((u64)o.block->ext_ramdisk_size << 32 | o.block->hdr.ramdisk_size, 0x3000u);
}

// The files of the load options go below the block's RAM-disk limit, here
// the PE road's 2 GiB, though memory above it (at 4 GiB) has room; only a
// RAM disk that has no room below it goes above, and the block's high
// halves say where.
TEST_F(StubMain, TheRamDiskOfTheLoadOptionsLiesBelowTheBlocksLimitWhereItFits) {
  constexpr u64 MIB = 0x100000, TWO_GIB = 0x80000000, FOUR_GIB = 0x100000000;
  struct {
    const char *what;
    u64 file_bytes;
    bool below;
  } cases[] = {
      {"room below the limit", 0x3000, true},
      // Below 2 GiB only the memory under 16 MiB is left.
      {"no room below it", 16 * MIB, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    fw->set_memory(EfiConventionalMemory, FOUR_GIB, 64 * MIB);
    if (!c.below) fw->set_memory(EfiReservedMemoryType, 16 * MIB, 0x40000000 - 16 * MIB);
    // The image's own volume, which holds the file.
    const std::vector<u8> volume_node = host::dp_node(HARDWARE_DEVICE_PATH, 4, std::vector<u8>(16, 0xb0));
    auto &volume = host::add_volume(*fw, host::dp_path({volume_node}));
    volume.files[u"initrd.img"] = std::vector<u8>(c.file_bytes, 7);
    fw->loaded_image()->DeviceHandle = volume.handle;
    fw->set_load_options(u"console=ttyS0 initrd=initrd.img");
    outcome o = run();
    ASSERT_EQ(o.kind, outcome::kernel);
    const u64 base = (u64)o.block->ext_ramdisk_image << 32 | o.block->hdr.ramdisk_image;
    EXPECT_EQ(o.block->hdr.ramdisk_size, c.file_bytes);
    EXPECT_EQ(base + c.file_bytes <= TWO_GIB, c.below) << std::hex << base;
  }
}

// One region holds the kernel's 2 MiB buffer beside a 5 MiB RAM disk only
// when the buffer lies at either end of it: [16 MiB, 24 MiB), whose slots
// for the buffer are 16, 18, 20 and 22 MiB. Pool memory lies at [6 MiB,
// 8 MiB), the firmware's other pages at [30 MiB, 31 MiB), too small for
// either; the rest of the first GiB is reserved, but for a second region
// where asked, [32 MiB, 36 MiB): room for the buffer, not for the RAM disk.
class StubMainOneRegion : public StubMain {
 protected:
  static constexpr u64 MiB = 0x100000;
  // Load options under which the information messages are shown.
  static constexpr const char16_t *SHOWN = u"console=ttyS0 efi=debug";

  void with_one_region(bool and_a_second = false) {
    fw->pool_range = {{6 * MiB, 8 * MiB}};
    fw->set_memory(EfiReservedMemoryType, 8 * MiB, 8 * MiB);
    fw->set_memory(EfiReservedMemoryType, 24 * MiB, 6 * MiB);
    fw->set_memory(EfiReservedMemoryType, 31 * MiB, 0x40000000 - 31 * MiB);
    if (and_a_second) fw->set_memory(EfiConventionalMemory, 32 * MiB, 4 * MiB);
  }
  // The kernel buffers the run allocated, in order.
  std::vector<u64> kernel_buffers() const {
    std::vector<u64> buffers;
    for (const auto &a : fw->allocation_log())
      if (a.kind == host::allocation::pages && a.memory_type == EfiLoaderCode) buffers.push_back(a.address);
    return buffers;
  }
  // The arranged run whose random value puts the kernel's buffer first at
  // the slot: the processor's clock, which the random value mixes in, is
  // tried until one does.
  outcome run_with_buffer_first_at(u64 slot, const std::function<void()> &arrange) {
    for (u64 clock = 0; clock < 64; clock++) {
      outcome o = run_arranged([&](StubMain &) {
        host::fake().tsc = clock;
        arrange();
      });
      if (!kernel_buffers().empty() && kernel_buffers()[0] == slot) return o;
    }
    ADD_FAILURE() << "no clock puts the kernel buffer first at 0x" << std::hex << slot;
    return {outcome::halted};
  }
  static size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }
};

// Placed first, the kernel's buffer may split the one region that holds
// both it and the RAM disk: then the buffer goes back, the RAM disk is
// loaded and the kernel placed and unpacked again among what is left, its
// slot picked by the same random value. A RAM disk that fits beside the
// first placement leaves it alone; one that cannot fit beside the kernel
// anywhere fails as it always did, leaving nothing allocated.
TEST_F(StubMainOneRegion, TheRamDiskFindsRoomWhereverTheKernelWasPlacedFirst) {
  struct situation {
    const char *what;
    u64 first_slot, ramdisk_bytes;
    bool boots;
    unsigned placements;
    u64 last_slot = 0;
    bool second_region = false;
  };
  const situation situations[] = {
      {"beside the first placement", 16 * MiB, 5 * MiB, true, 1, 16 * MiB},
      {"split by the first placement", 18 * MiB, 5 * MiB, true, 2, 16 * MiB},
      // The third of six slots first, so the second of the three left.
      {"split by the first placement, with room in a second region", 20 * MiB, 5 * MiB, true, 2, 32 * MiB, true},
      {"never beside the kernel", 18 * MiB, 7 * MiB, false, 0},
      {"not even alone", 18 * MiB, 9 * MiB, false, 0},
  };
  const std::string no_room = "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n";
  for (bool files : {false, true}) {
    for (const auto &c : situations) {
      SCOPED_TRACE(::testing::Message() << (files ? "files: " : "LoadFile2: ") << c.what);
      std::vector<u8> bytes(c.ramdisk_bytes);
      for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (u8)(i * 7 + i / 4096);
      host::fake_tcg2 *tpm = nullptr;
      outcome o = run_with_buffer_first_at(c.first_slot, [&] {
        with_one_region(c.second_region);
        with_ramdisk(files, bytes, SHOWN);
        tpm = &host::add_tcg2(*fw);
      });
      size_t measured = 0;
      for (const auto &e : tpm->handed) measured += e.data == bytes;
      if (!c.boots) {
        ASSERT_EQ(o.kind, outcome::exited);
        EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(console(),
                  (files ? "EFI stub: ERROR: Failed to allocate memory for files\r\n" : "") + no_room + FINAL);
        EXPECT_EQ(live(), std::vector<host::allocation>{});
        EXPECT_EQ(measured, 0u);
        continue;
      }
      ASSERT_EQ(o.kind, outcome::kernel);
      const std::vector<u64> buffers = kernel_buffers();
      ASSERT_EQ(buffers.size(), c.placements);
      const u64 buffer = o.entry - ENTRY_OFFSET;
      EXPECT_EQ(buffer, buffers.back());
      EXPECT_EQ(buffer, c.last_slot);
      EXPECT_EQ(std::vector<u8>((const u8 *)buffer, (const u8 *)buffer + 0x100), std::vector<u8>(0x100, 0x90));
      const u64 base = (u64)o.block->ext_ramdisk_image << 32 | o.block->hdr.ramdisk_image;
      ASSERT_EQ(o.block->hdr.ramdisk_size, c.ramdisk_bytes);
      EXPECT_EQ(std::vector<u8>((const u8 *)base, (const u8 *)base + c.ramdisk_bytes), bytes);
      EXPECT_TRUE(base + c.ramdisk_bytes <= buffer || buffer + 2 * MiB <= base) << std::hex << base << " " << buffer;
      const auto *table = static_cast<const initrd_table *>(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID));
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->base, base);
      EXPECT_EQ(measured, 1u);
      // What the first try left unsaid stays unsaid; the load and the
      // measurement are told once each.
      EXPECT_EQ(count(console(), "ERROR"), 0u) << console();
      EXPECT_EQ(count(console(), files ? "Loaded initrd from command line option\r\n"
                                       : "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n"),
                1u)
          << console();
      EXPECT_EQ(count(console(), "Measured initrd data into PCR 9\r\n"), 1u) << console();
    }
  }
}

// A buffer whose text the memory-attribute protocol made read-only goes
// back only once it is writable again; when the protocol refuses that, it
// stays, and the RAM disk's lack of room ends the boot as it always did.
// Writable but left executable, it goes back all the same.
TEST_F(StubMainOneRegion, AReadOnlyBufferGoesBackOnlyWhenWritableAgain) {
  using change = host::attribute_change;
  const u64 first = 18 * MiB, text = 0x1000, init = 0x100000;
  struct {
    const char *what;
    // The call the firmware refuses, its third: the first clear, or the
    // first set, of taking the protection back.
    const char *refused;
    std::string warning;
    bool boots;
  } cases[] = {
      {"made writable", nullptr, "", true},
      {"kept read-only", "MemoryAttribute.ClearMemoryAttributes",
       "EFI stub: WARNING: Failed to clear EFI_MEMORY_RO attribute\r\n", false},
      {"made writable, left executable", "MemoryAttribute.SetMemoryAttributes",
       "EFI stub: WARNING: Failed to set EFI_MEMORY_XP attribute\r\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = run_with_buffer_first_at(first, [&] {
      with_one_region();
      with_ramdisk(false, std::vector<u8>(5 * MiB, 7), SHOWN);
      host::add_memory_attribute_protocol(*fw);
      if (c.refused) fw->fail(c.refused, 3, EFI_ACCESS_DENIED);
    });
    std::vector<change> want = {{change::set, first, text, EFI_MEMORY_RO},
                                {change::clear, first, text, EFI_MEMORY_XP},
                                {change::set, first + init, text, EFI_MEMORY_RO},
                                {change::clear, first + init, text, EFI_MEMORY_XP}};
    if (!c.boots) {
      ASSERT_EQ(o.kind, outcome::exited);
      EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(console(), c.warning + "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n" + FINAL);
      std::vector<host::allocation> kept = live();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0], (host::allocation{host::allocation::pages, first, 2 * MiB, EfiLoaderCode}));
      EXPECT_EQ(host::memory_attribute_changes(), want);
      continue;
    }
    ASSERT_EQ(o.kind, outcome::kernel);
    const u64 second = o.entry - ENTRY_OFFSET;
    ASSERT_NE(second, first);
    std::vector<change> back = {{change::clear, first, text, EFI_MEMORY_RO},
                                {change::set, first, text, EFI_MEMORY_XP},
                                {change::clear, first + init, text, EFI_MEMORY_RO},
                                {change::set, first + init, text, EFI_MEMORY_XP},
                                {change::set, second, text, EFI_MEMORY_RO},
                                {change::clear, second, text, EFI_MEMORY_XP},
                                {change::set, second + init, text, EFI_MEMORY_RO},
                                {change::clear, second + init, text, EFI_MEMORY_XP}};
    // A refused call changes nothing.
    if (c.refused) back.erase(back.begin() + 1);
    want.insert(want.end(), back.begin(), back.end());
    EXPECT_EQ(host::memory_attribute_changes(), want);
    EXPECT_EQ(count(console(), "ERROR"), 0u) << console();
    if (c.refused) { EXPECT_EQ(count(console(), c.warning), 1u) << console(); }
  }
}

TEST_F(StubMain, AHandoverLoadersSecureBootValueStandsAndOnlyZeroIsFilledIn) {
  for (u8 arriving : {0, 2, 3}) {
    TearDown();
    SetUp();
    auto block = std::make_unique<boot_params>();
    static char cmdline[] = "console=ttyS0 handover";
    block->hdr.cmd_line_ptr = (u32)(u64)cmdline;
    block->ext_cmd_line_ptr = (u32)((u64)cmdline >> 32);
    block->secure_boot = arriving;
    outcome o = run(block.get());
    ASSERT_EQ(o.kind, outcome::kernel);
    EXPECT_EQ(o.block, block.get());
    // Without a SecureBoot variable the state is "disabled"; a loader's
    // value stands and the variables are not read.
    EXPECT_EQ(block->secure_boot, arriving ? arriving : 2) << int(arriving);
    EXPECT_EQ(fw->calls("GetVariable(SecureBoot)"), arriving ? 0u : 1u) << int(arriving);
    // The handover roads open no loaded image and make no block.
    EXPECT_EQ(fw->calls("HandleProtocol"), 0u);
    EXPECT_EQ(stub_loaded_image, nullptr);
  }
}

TEST_F(StubMain, AFailureOnAHandoverRoadLeavesTheLoadersBlockAlone) {
  auto block = std::make_unique<boot_params>();
  fw->fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  outcome o = run(block.get());
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + FINAL);
  EXPECT_EQ(live(), std::vector<host::allocation>{});
  EXPECT_EQ(fw->calls("FreePages"), 0u);
}

// On a handover road the setup_data chain is the loader's: a failing exit
// gives back none of the loader's records, and whatever stays linked after
// them (the option ROM's record the stub added) is still allocated.
TEST_F(StubMain, AFailedExitOnAHandoverRoadFreesNoRecordOfTheLoaders) {
  auto block = std::make_unique<boot_params>();
  alignas(8) static u8 loaders_record[sizeof(setup_data)];
  auto *record = reinterpret_cast<setup_data *>(loaders_record);
  *record = {};
  record->type = 0x1000;
  block->hdr.setup_data = reinterpret_cast<u64>(record);
  auto &nic = fw->add_pci_function(0, 0, 3, 0, 0x0200, 0);
  fw->set_option_rom(nic, std::vector<u8>(0x800, 0x5a));
  fw->fail("GetMemoryMap", 3, EFI_DEVICE_ERROR);  // the first map of the exit
  outcome o = run(block.get());
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_NE(console().find("EFI stub: ERROR: exit_boot() failed!\r\n"), std::string::npos);
  std::vector<u64> chain = setup_data_records(block.get());
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], reinterpret_cast<u64>(record));
  std::vector<u64> live_pool;
  for (const auto &a : live())
    if (a.kind == host::allocation::pool) live_pool.push_back(a.address);
  for (size_t i = 1; i < chain.size(); i++)
    EXPECT_NE(std::find(live_pool.begin(), live_pool.end(), chain[i]), live_pool.end()) << "record " << i;
}

TEST_F(StubMain, AFailedMemoryAcceptanceIsReportedAndTheBootGoesOn) {
  with_failing_memory_acceptance();
  outcome o = run();
  EXPECT_EQ(o.kind, outcome::kernel);
  EXPECT_EQ(fw->calls("MemoryAcceptance.Invoke"), 1u);
  EXPECT_EQ(console(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}

// What the command line decides about the block and the kernel's place:
// without physical randomisation the buffer is the first 2 MiB slot at or
// above 16 MiB in map order (here 16 MiB itself).
TEST_F(StubMain, TheCommandLineShapesTheBlockAndThePlacement) {
  struct {
    std::u16string options;
    bool first_slot;
    u8 loadflags, xloadflags;
  } cases[] = {
      {u"console=ttyS0", false, KASLR_FLAG, 0},
      {u"console=ttyS0 nokaslr", true, 0, 0},
      {u"console=ttyS0 mem=1G", true, KASLR_FLAG, 0},
      {u"hugepages=4", true, KASLR_FLAG, 0},
      {u"nokaslr mem_encrypt=on", true, 0, XLF_MEM_ENCRYPTION},
      {u"nokaslr mem_encrypt=off", true, 0, 0},
  };
  for (const auto &c : cases) {
    const std::string options(c.options.begin(), c.options.end());
    SCOPED_TRACE(options);
    outcome o = run_arranged([&](StubMain &t) { t.fw->set_load_options(c.options); });
    ASSERT_EQ(o.kind, outcome::kernel);
    EXPECT_EQ(o.entry - ENTRY_OFFSET == 0x1000000, c.first_slot);
    EXPECT_EQ(o.block->hdr.loadflags, c.loadflags);
    EXPECT_EQ(o.block->hdr.xloadflags, c.xloadflags);
  }
}

TEST_F(StubMain, TheKernelsTextAndInitTextAreMadeReadOnlyAndExecutable) {
  host::add_memory_attribute_protocol(*fw);
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::kernel);
  const u64 buffer = o.entry - ENTRY_OFFSET;
  using change = host::attribute_change;
  EXPECT_EQ(host::memory_attribute_changes(),
            (std::vector<change>{{change::set, buffer, 0x1000, EFI_MEMORY_RO},
                                 {change::clear, buffer, 0x1000, EFI_MEMORY_XP},
                                 {change::set, buffer + 0x100000, 0x1000, EFI_MEMORY_RO},
                                 {change::clear, buffer + 0x100000, 0x1000, EFI_MEMORY_XP}}));
}

TEST_F(StubMain, AHandoverLoadersScreenDescriptionIsClearedBeforeTheScreenIsDescribed) {
  auto block = std::make_unique<boot_params>();
  std::memset(&block->screen_info, 0xff, sizeof block->screen_info);
  std::memset(block->edid_info, 0xff, sizeof block->edid_info);
  outcome o = run(block.get());
  ASSERT_EQ(o.kind, outcome::kernel);
  // This firmware has no graphics output to describe.
  const u8 *screen = reinterpret_cast<const u8 *>(&block->screen_info);
  EXPECT_EQ(std::count(screen, screen + sizeof block->screen_info, 0), (long)sizeof block->screen_info);
  EXPECT_EQ(std::count(block->edid_info, block->edid_info + sizeof block->edid_info, 0),
            (long)sizeof block->edid_info);
}

TEST_F(StubMain, AppleDevicePropertiesAreTakenOnlyFromAppleFirmware) {
  static const efi_char16 apple[] = u"Apple", apple_inc[] = u"Apple Inc.";
  for (const efi_char16 *vendor : {apple, apple_inc}) {
    TearDown();
    SetUp();
    fw->system_table()->FirmwareVendor = const_cast<efi_char16 *>(vendor);
    host::add_apple_properties(*fw, 0x10000, std::vector<u8>(16, 1));
    outcome o = run();
    ASSERT_EQ(o.kind, outcome::kernel);
    unsigned properties = 0;
    for (u64 record : setup_data_records(o.block))
      properties += reinterpret_cast<const setup_data *>(record)->type == SETUP_TYPE_APPLE_PROPERTIES;
    EXPECT_EQ(properties, vendor == apple ? 1u : 0u);
  }
}

TEST_F(StubMain, ADxeServicesTableWithAWrongSignatureIsIgnored) {
  auto *dxe = host::add_dxe_services(*fw, {});
  dxe->Hdr.Signature ^= 1;
  outcome o = run();
  EXPECT_EQ(o.kind, outcome::kernel);
  EXPECT_EQ(stub_dxe_services, nullptr);
  EXPECT_EQ(console(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
}

// Steps 17 to 19 on Apple firmware: the screen, an option ROM and the device
// properties reach the kernel's block, the records in that order.
class StubMainOnApple : public StubMain {
 protected:
  host::fake_firmware::config firmware_config() override {
    host::fake_firmware::config c;
    c.vendor = u"Apple";
    return c;
  }
};

TEST_F(StubMainOnApple, ScreenOptionRomAndPropertiesReachTheBlock) {
  host::add_graphics_output(*fw, {{1440, 900}}, 0, true);
  auto &nic = fw->add_pci_function(0, 0, 3, 0, 0x0200, 0);
  fw->set_option_rom(nic, std::vector<u8>(0x800, 0x5a));
  host::add_apple_properties(*fw, 0x10000, std::vector<u8>(40, 1));
  outcome o = run();
  ASSERT_EQ(o.kind, outcome::kernel);
  EXPECT_EQ(o.block->screen_info.orig_video_isVGA, 0x70);
  EXPECT_EQ(o.block->screen_info.lfb_width, 1440);
  std::vector<u32> types;
  for (u64 rec : setup_data_records(o.block)) types.push_back(reinterpret_cast<const setup_data *>(rec)->type);
  EXPECT_EQ(types, (std::vector<u32>{SETUP_TYPE_PCI_ROM, SETUP_TYPE_APPLE_PROPERTIES}));
}

// A failing exit on the PE road, before the firmware is left, gives back
// the records linked into the stub's own block with the block itself.
TEST_F(StubMainOnApple, AFailedExitReleasesTheRecordsLinkedIntoTheBlock) {
  alignas(8) static const u8 version_2_table[0x18] = {2};
  struct {
    const char *step;
    std::function<void(StubMain &)> arrange;
    efi_status status;
  } cases[] = {
      {"first map not fetched", [](StubMain &t) { t.fw->fail("GetMemoryMap", 3, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR},
      {"unaccepted-memory table refused",
       [](StubMain &t) {
         t.fw->set_config_table(unaccepted_bitmap_table_guid, const_cast<u8 *>(version_2_table));
       },
       EFI_UNSUPPORTED},
      {"final map not fetched", [](StubMain &t) { t.fw->fail("GetMemoryMap", 6, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    outcome o = run_arranged([&](StubMain &t) {
      auto &nic = t.fw->add_pci_function(0, 0, 3, 0, 0x0200, 0);
      t.fw->set_option_rom(nic, std::vector<u8>(0x800, 0x5a));
      host::add_apple_properties(*t.fw, 0x10000, std::vector<u8>(40, 1));
      c.arrange(t);
    });
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(console().find("EFI stub: ERROR: exit_boot() failed!\r\n"), std::string::npos);
    std::vector<u64> records;
    for (const auto &a : fw->allocation_log())
      if (a.kind == host::allocation::pool && (a.bytes == 0x800 + 0x40 || a.bytes == 40 + 16))
        records.push_back(a.bytes);
    EXPECT_EQ(records, (std::vector<u64>{0x840, 56})) << "the option ROM's record and the properties' were made";
    EXPECT_EQ(live(), std::vector<host::allocation>{});
  }
}

}  // namespace
}  // namespace boot::test
