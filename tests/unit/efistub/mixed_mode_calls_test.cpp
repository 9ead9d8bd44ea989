// Every firmware call the stub makes, on firmware that presents itself as
// 32-bit: the simulated firmware's seam stands for the thunk, takes eight
// 32-bit slots and writes only four bytes through every UINTN and pointer
// out-argument. Out-variables start poisoned, so one whose high half the
// call layer did not clear reads wrong; 64-bit arguments carry high halves,
// so one the layer did not split arrives wrong (or fills a slot with more
// than 32 bits, which the seam reports); every status comes back narrowed
// by the firmware and must be widened again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "efistub/firmware.h"
#include "efistub/measurement.h"
#include "efistub/memory_map.h"
#include "efistub/stub_config_table.h"
#include "firmware/apple.h"
#include "firmware/device_path.h"
#include "firmware/device_path_text.h"
#include "firmware/edid.h"
#include "firmware/file_system.h"
#include "firmware/graphics_output.h"
#include "firmware/load_file2.h"
#include "firmware/measurement.h"
#include "firmware/memory_protection.h"
#include "firmware/rng.h"
#include "firmware/smbios.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

// Every byte is 0xaf, so both halves are nonzero and differ from the values the tests expect. If
// firmware writes 2 into the low four bytes and nobody clears the rest, the variable reads
// 0xafafafaf00000002 and the comparison with 2 fails. Starting from zero would hide that.
constexpr u64 POISON = 0xafafafafafafafaf;
constexpr u64 GiB = 1ull << 30;

// Gives a pointer out-argument its starting value. The result points at nothing and serves only to
// be overwritten, so rows dereference such a variable after the call has answered EFI_SUCCESS.
template <class T>
T *poisoned() {
  // With a narrower host pointer the cast would drop the poisoned high half, and the pointer
  // checks would pass without testing anything.
  static_assert(sizeof(T *) == 8);
  return reinterpret_cast<T *>(POISON);
}

// Null fails as well, so a call that answers success but hands back nothing is caught. A pointer
// whose high half is still poisoned fails through the range check.
bool below_4g(const void *p) { return p && (u64)p < (1ull << 32); }

// The firmware's own memory-acceptance protocol: one member, called with
// the protocol itself.
EFI_ABI efi_status accept_memory(efi_memory_acceptance_protocol *) {
  // A status scripted with fail() comes out here in place of success. The name has to match the
  // service name of the table row, because the tests script failures and count calls by that
  // string.
  if (auto s = host::fake_firmware::current().enter("MemoryAcceptance.Invoke")) return *s;
  return EFI_SUCCESS;
}

// The using declarations make these fixture members public. The rows of the tables below are
// lambdas outside the class that get the fixture as a parameter, so they could not reach members
// left protected.
class MixedModeCalls : public ThirtyTwoBit<FirmwareTest> {
 public:
  using FirmwareTest::fw;
  using FirmwareTest::live;
  using FirmwareTest::console;
  // Replaces the simulated firmware in the middle of a test. One TEST_F walks a whole table, and
  // each row needs its own call counts, allocations, protocols and scripted failures. SetUp has
  // already run once before the test body starts, which is why TearDown comes first.
  void fresh() {
    TearDown();
    SetUp();
  }
  // Maps an interface the test holds to the pointer the image is given for it. The HandleProtocol
  // row compares the call's answer with this, not with the host's own pointer, and the memory
  // attribute rows pass it as the protocol argument.
  template <class T>
  T *handed(const efi_guid &guid, T *interface) {
    return static_cast<T *>(fw->handed(guid, interface));
  }
  // A protocol as the image finds it: through HandleProtocol.
  void *protocol_on(efi_handle handle, const efi_guid &guid) {
    // EXPECT is used because ASSERT can only return from a void function. After a failed lookup
    // the test goes on with whatever p holds, which is null if the call wrote nothing.
    void *p = nullptr;
    EXPECT_EQ(firmware::handle_protocol(handle, guid, &p), EFI_SUCCESS);
    return p;
  }
  // The GetLocation row expects segment 0, bus 3, device 0x1f and function 7 back, and the config
  // read row expects class 0x0604, so changing these arguments means changing those rows. The
  // numbers differ from each other so that swapped out-arguments show.
  host::pci_function &pci_bridge() { return fw->add_pci_function(0, 3, 0x1f, 7, 0x0604, 0x7); }
  // A single vendor media node. The LocateDevicePath row counts on the 4-byte end node closing the
  // path.
  std::vector<u8> initrd_path() { return host::dp_path({host::dp_vendor_media(TAVIK_EFI_INITRD_MEDIA_GUID)}); }
  // Each byte of the file is its position plus one, so the last byte of a read tells its length:
  // four bytes end in 4. The reference matters, since the file has to be added to the installed
  // volume and not to a copy.
  host::fake_volume &volume() {
    host::fake_volume &v = host::add_volume(*fw, host::dp_path({host::dp_file_path(u"volume")}));
    v.files[u"initrd"] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return v;
  }
  // The root stays open, so two handles are open when this returns. That is why the File.Close row
  // still expects one open handle after closing the file.
  void *open_file(host::fake_volume &v) {
    void *root = nullptr, *file = nullptr;
    EXPECT_EQ(firmware::open_volume(protocol_on(v.handle, simple_file_system_protocol_guid), &root), EFI_SUCCESS);
    EXPECT_EQ(firmware::file_open(root, &file, u"initrd"), EFI_SUCCESS);
    return file;
  }
};

// One row per call: the simulated firmware's name for it, and the call
// itself, which checks what came back when the firmware answered
// EFI_SUCCESS and returns the status as the call layer gives it.
struct call_case {
  // Also the key for scripting a failure and for counting calls, so it must be spelled exactly as
  // the simulated firmware spells it.
  const char *service;
  // Must return the tested call's status untouched, scripted failures included, and keep its
  // checks on out-values under the success test, because after a failure those may still be
  // poisoned.
  std::function<efi_status(MixedModeCalls &)> call;
};

// Both table-driven tests below walk these rows, once with the firmware's own answers and once per
// scripted status. Setup calls inside a row are checked on the spot and must belong to a different
// service than the row's own, or the scripted failure would hit the setup instead.
const call_case calls[] = {
    {"AllocatePages",
     [](MixedModeCalls &t) {
       u64 address = 0x3fffffff;  // EFI_PHYSICAL_ADDRESS: 64 bits on every firmware
       efi_status s = firmware::allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, &address);
       if (s == EFI_SUCCESS) {
         // The limit names the last usable byte, so two pages ending there start at 0x3fffffff + 1
         // - 0x2000 = 0x3fffe000. The variable is both limit and answer.
         EXPECT_EQ(address, 0x3fffe000u);
         EXPECT_EQ(t.live(), (std::vector<host::allocation>{{host::allocation::pages, address, 0x2000, EfiLoaderData}}));
       }
       return s;
     }},
    {"FreePages",
     [](MixedModeCalls &t) {
       u64 address = 0;
       EXPECT_EQ(firmware::allocate_pages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
       efi_status s = firmware::free_pages(address, 3);
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(t.live().empty());
       }
       return s;
     }},
    {"GetMemoryMap",
     [](MixedModeCalls &t) {
       // The firmware is told of far more room than this, so the array itself has to hold the
       // whole map. At 48 bytes a descriptor, 4096 bytes take 85 of them.
       alignas(8) u8 buffer[4096];
       u64 bytes = (POISON & ~0xffffffffull) | sizeof buffer;  // a size beyond 32 bits offers 4 GiB - 1
       // Both are UINTN out-values, which 32-bit firmware fills with four bytes each. The version
       // beside them is 32 bits wide on either firmware, so its poison only shows whether it was
       // written at all.
       u64 key = POISON, stride = POISON;
       u32 version = 0xafafafaf;
       efi_status s = firmware::get_memory_map(&bytes, buffer, &key, &stride, &version);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(bytes, t.fw->memory_map().size() * 48);
         EXPECT_EQ(key, t.fw->map_key());
         EXPECT_EQ(stride, 48u);
         EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
       }
       return s;
     }},
    {"AllocatePool",
     [](MixedModeCalls &t) {
       void *buffer = poisoned<void>();
       efi_status s = firmware::allocate_pool(EfiLoaderData, 100, &buffer);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(t.live(), (std::vector<host::allocation>{{host::allocation::pool, (u64)buffer, 100, EfiLoaderData}}));
       }
       return s;
     }},
    {"FreePool",
     [](MixedModeCalls &t) {
       // The block comes straight from the simulated firmware, so this row does not depend on the
       // call layer's own allocate_pool.
       efi_status s = firmware::free_pool(t.fw->pool_alloc(EfiLoaderData, 64));
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(t.live().empty());
       }
       return s;
     }},
    {"HandleProtocol",
     [](MixedModeCalls &t) {
       void *li = poisoned<void>();
       efi_status s = firmware::handle_protocol(t.fw->image_handle(), loaded_image_protocol_guid, &li);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(li, t.handed(loaded_image_protocol_guid, t.fw->loaded_image()));
         EXPECT_TRUE(below_4g(li));
       }
       return s;
     }},
    {"LocateProtocol",
     [](MixedModeCalls &t) {
       host::add_rng(*t.fw);
       void *rng = poisoned<void>();
       efi_status s = firmware::locate_protocol(rng_protocol_guid, &rng);
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(below_4g(rng));
       }
       return s;
     }},
    {"LocateHandleBuffer",
     [](MixedModeCalls &t) {
       efi_handle first = t.pci_bridge().handle, second = t.fw->add_pci_function(0, 0, 2, 0, 0x0300, 0).handle;
       u64 count = POISON;
       efi_handle *handles = poisoned<efi_handle>();
       efi_status s = firmware::locate_handle_buffer(pci_io_protocol_guid, &count, &handles);
       // The count is tested too, because the reads below would go past the array if fewer handles
       // came back.
       if (s == EFI_SUCCESS && count == 2) {
         EXPECT_EQ(firmware::handle_at(handles, 0), first);  // four bytes each
         EXPECT_EQ(firmware::handle_at(handles, 1), second);
         EXPECT_EQ(firmware::free_pool(handles), EFI_SUCCESS);
       }
       // On failure the count has to come back as 0 and not as poison, so that a caller looping
       // over it does nothing.
       EXPECT_EQ(count, s == EFI_SUCCESS ? 2u : 0u);
       return s;
     }},
    {"InstallConfigurationTable",
     [](MixedModeCalls &t) {
       void *table = t.fw->pool_alloc(EfiACPIReclaimMemory, 16);
       efi_status s = firmware::install_configuration_table(boot_seed_table_guid, table);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(t.fw->config_table(boot_seed_table_guid), table);
         // Finds the table again through the stub's own lookup, which must step over entries of a
         // 16-byte GUID and a 4-byte pointer. With the 24-byte stride of 64-bit firmware it would
         // miss it.
         EXPECT_EQ(stub_config_table_lookup(boot_seed_table_guid), table);  // the 20-byte entry
       }
       return s;
     }},
    {"DisconnectController",
     [](MixedModeCalls &t) {
       efi_handle h = t.pci_bridge().handle;
       efi_status s = firmware::disconnect_controller(h);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(t.fw->disconnected(), std::vector<efi_handle>{h});
       }
       return s;
     }},
    {"ExitBootServices",
     [](MixedModeCalls &t) {
       // ExitBootServices accepts only the key of the current map, so the key is read in the call
       // itself, with no allocation in between that could make it stale.
       efi_status s = firmware::exit_boot_services(t.fw->image_handle(), t.fw->map_key());
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(t.fw->boot_services_exited());
       }
       return s;
     }},
    {"Exit",
     [](MixedModeCalls &t) {
       // A successful Exit does not return, which the simulated firmware models by throwing. The
       // handler turns that into EFI_SUCCESS so the row fits the table, while a scripted failure
       // comes back through the plain return.
       try {
         return firmware::exit(t.fw->image_handle(), EFI_OUT_OF_RESOURCES);
       } catch (const host::firmware_exit &e) {
         EXPECT_EQ(e.status, 0x80000009u);  // the error bit at 31 for 32-bit firmware
         return EFI_SUCCESS;
       }
     }},
    {"Rng.GetRNG",
     [](MixedModeCalls &t) {
       host::fake_rng &r = host::add_rng(*t.fw);
       void *rng = nullptr;
       EXPECT_EQ(firmware::locate_protocol(rng_protocol_guid, &rng), EFI_SUCCESS);
       u8 bytes[8] = {};
       efi_status s = firmware::rng_get(rng, &EFI_RNG_ALGORITHM_RAW, sizeof bytes, bytes);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(r.calls, (std::vector<std::pair<bool, u64>>{{true, 8}}));
         // Looking at the last byte shows that the full length of 8 arrived and that the buffer
         // was filled to its end.
         EXPECT_EQ(bytes[7], 0x18);
       }
       return s;
     }},
    {"MemoryAttribute.SetMemoryAttributes",
     [](MixedModeCalls &t) {
       auto *p = t.handed(memory_attribute_protocol_guid, host::add_memory_attribute_protocol(*t.fw));
       // All three arguments need both halves. The address splits into 0x1 and 0x23456000, the
       // length into 0x2 and 0x3000, and EFI_MEMORY_RUNTIME is bit 63 of the attributes. The
       // unequal high halves also reveal swapped slots.
       efi_status s = firmware::memory_attributes_set(p, 0x123456000, 0x200003000, EFI_MEMORY_RO | EFI_MEMORY_RUNTIME);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(host::memory_attribute_changes(),
             (std::vector<host::attribute_change>{
             {host::attribute_change::set, 0x123456000, 0x200003000, EFI_MEMORY_RO | EFI_MEMORY_RUNTIME}}));
       }
       return s;
     }},
    {"MemoryAttribute.ClearMemoryAttributes",
     [](MixedModeCalls &t) {
       auto *p = t.handed(memory_attribute_protocol_guid, host::add_memory_attribute_protocol(*t.fw));
       // Other numbers than in the row for setting: high halves 0x9 and 0x1, low halves 0x87654000
       // and 0x1000. The recorded change also carries its kind, so a set sent in place of a clear
       // fails.
       efi_status s = firmware::memory_attributes_clear(p, 0x987654000, 0x100001000, EFI_MEMORY_XP | EFI_MEMORY_RUNTIME);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(host::memory_attribute_changes(),
             (std::vector<host::attribute_change>{
             {host::attribute_change::clear, 0x987654000, 0x100001000, EFI_MEMORY_XP | EFI_MEMORY_RUNTIME}}));
       }
       return s;
     }},
    {"MemoryAcceptance.Invoke",
     [](MixedModeCalls &t) {
       auto *p = t.fw->make<efi_memory_acceptance_protocol>();
       p->Invoke = accept_memory;
       t.fw->install(t.fw->new_handle(), memory_acceptance_protocol_guid, p);
       // The protocol is looked up again instead of using p, so the call is made on the pointer
       // the image would really receive.
       void *found = nullptr;
       EXPECT_EQ(firmware::locate_protocol(memory_acceptance_protocol_guid, &found), EFI_SUCCESS);
       efi_status s = firmware::memory_acceptance_invoke(found);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(t.fw->calls("MemoryAcceptance.Invoke"), 1u);
       }
       return s;
     }},
    {"PciIo.GetLocation",
     [](MixedModeCalls &t) {
       void *pci = t.protocol_on(t.pci_bridge().handle, pci_io_protocol_guid);
       u64 segment = POISON, bus = POISON, device = POISON, function = POISON;
       efi_status s = firmware::pci_get_location(pci, &segment, &bus, &device, &function);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(segment, 0u);
         EXPECT_EQ(bus, 3u);
         EXPECT_EQ(device, 0x1fu);
         EXPECT_EQ(function, 7u);
       }
       return s;
     }},
    {"PciIo.Pci.Read",
     [](MixedModeCalls &t) {
       void *pci = t.protocol_on(t.pci_bridge().handle, pci_io_protocol_guid);
       u16 class_code = 0;
       // Offset 0x0a holds the subclass and 0x0b the base class, so one little-endian 16-bit read
       // gives 0x0604. The count is in units of the width, not in bytes.
       efi_status s = firmware::pci_config_read(pci, EfiPciIoWidthUint16, 0x0a, 1, &class_code);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(class_code, 0x0604);
       }
       return s;
     }},
    {"PciIo.Pci.Write",
     [](MixedModeCalls &t) {
       host::pci_function &fn = t.pci_bridge();
       u16 command = 0x3;
       efi_status s = firmware::pci_config_write(t.protocol_on(fn.handle, pci_io_protocol_guid), EfiPciIoWidthUint16,
                                                 0x04, 1, &command);
       if (s == EFI_SUCCESS) {
         // Read from the function's own configuration space, so a write that reported success
         // without arriving is noticed. Offset 0x04 is the command register.
         EXPECT_EQ(fn.config16(0x04), 0x3);
       }
       return s;
     }},
    {"LocateDevicePath",
     [](MixedModeCalls &t) {
       std::vector<u8> path = t.initrd_path();
       host::fake_load_file2 &lf = host::add_load_file2(*t.fw, path, {1, 2, 3});
       // In and out: it starts at the path to search for and is moved past the part that matched.
       // Here the whole path matches, which leaves only the end node.
       const void *rest = path.data();
       efi_handle device = poisoned<void>();
       efi_status s = firmware::locate_device_path(load_file2_protocol_guid, &rest, &device);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(device, lf.handle);
         EXPECT_EQ(rest, path.data() + path.size() - 4);  // at the end node
       }
       return s;
     }},
    {"LoadFile2.LoadFile",
     [](MixedModeCalls &t) {
       std::vector<u8> path = t.initrd_path();
       host::fake_load_file2 &lf = host::add_load_file2(*t.fw, path, {1, 2, 3, 4, 5});
       void *p = t.protocol_on(lf.handle, load_file2_protocol_guid);
       u8 buffer[16] = {};
       // Capacity on the way in, bytes loaded on the way out, so 16 becomes 5.
       u64 size = sizeof buffer;
       efi_status s = firmware::load_file2(p, path.data(), &size, buffer);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(size, 5u);
         EXPECT_EQ(buffer[4], 5);
       }
       return s;
     }},
    {"SimpleFileSystem.OpenVolume",
     [](MixedModeCalls &t) {
       host::fake_volume &v = t.volume();
       void *root = poisoned<void>();
       efi_status s = firmware::open_volume(t.protocol_on(v.handle, simple_file_system_protocol_guid), &root);
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(below_4g(root));
         // The root directory counts as an open handle of its own.
         EXPECT_EQ(v.open_handles, 1u);
         EXPECT_EQ(firmware::file_close(root), EFI_SUCCESS);
       }
       return s;
     }},
    {"File.Open",
     [](MixedModeCalls &t) {
       host::fake_volume &v = t.volume();
       void *root = nullptr, *file = poisoned<void>();
       EXPECT_EQ(firmware::open_volume(t.protocol_on(v.handle, simple_file_system_protocol_guid), &root), EFI_SUCCESS);
       efi_status s = firmware::file_open(root, &file, u"initrd");  // read-only: the mode's both halves
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(below_4g(file));
         EXPECT_EQ(v.open_handles, 2u);
       }
       return s;
     }},
    {"File.Read",
     [](MixedModeCalls &t) {
       host::fake_volume &v = t.volume();
       void *file = t.open_file(v);
       u8 buffer[16] = {};
       // Less than the nine bytes of the file, so the answer shows that the requested size
       // arrived: a larger one would have returned more.
       u64 size = 4;
       efi_status s = firmware::file_read(file, &size, buffer);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(size, 4u);
         EXPECT_EQ(buffer[3], 4);
         EXPECT_EQ(v.reads.back().second, 4u);
       }
       return s;
     }},
    {"File.GetInfo",
     [](MixedModeCalls &t) {
       void *file = t.open_file(t.volume());
       alignas(8) u8 info[256];
       u64 size = sizeof info;
       efi_status s = firmware::file_info(file, &size, info);
       if (s == EFI_SUCCESS) {
         // Six characters and the terminator are seven UTF-16 units, 14 bytes, after the fixed
         // part of the record.
         EXPECT_EQ(size, sizeof(efi_file_info) + 14);  // "initrd" and its terminator
         EXPECT_EQ(reinterpret_cast<efi_file_info *>(info)->FileSize, 9u);
       }
       return s;
     }},
    {"File.Close",
     [](MixedModeCalls &t) {
       host::fake_volume &v = t.volume();
       efi_status s = firmware::file_close(t.open_file(v));
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(v.open_handles, 1u);
       }
       return s;
     }},
    {"Tcg2.GetEventLog",
     [](MixedModeCalls &t) {
       host::fake_tcg2 &tpm = host::add_tcg2(*t.fw);
       void *p = nullptr;
       EXPECT_EQ(firmware::locate_protocol(tcg2_protocol_guid, &p), EFI_SUCCESS);
       u64 location = POISON, last = POISON;  // EFI_PHYSICAL_ADDRESS: written whole
       efi_status s = firmware::tcg2_get_event_log(p, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(location, (u64)tpm.log.base);
       }
       return s;
     }},
    {"Tcg2.HashLogExtendEvent",
     [](MixedModeCalls &t) {
       host::fake_tcg2 &tpm = host::add_tcg2(*t.fw);
       std::vector<u8> data(40, 0x5a);  // the host keeps it above 4 GiB: the address has a high half
       // Goes through the stub's measurement routine instead of calling the service directly. The
       // scripted statuses must therefore pass through that routine unchanged as well.
       efi_status s = measure_tagged_blob((u64)data.data(), data.size(), MEASURE_INITRD);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(tpm.handed.size(), 1u);
         EXPECT_EQ(tpm.handed.back().data, data);
       }
       return s;
     }},
    {"CcMeasurement.GetEventLog",
     [](MixedModeCalls &t) {
       host::fake_cc_measurement &cc = host::add_cc_measurement(*t.fw);
       void *p = nullptr;
       EXPECT_EQ(firmware::locate_protocol(cc_measurement_protocol_guid, &p), EFI_SUCCESS);
       u64 location = POISON, last = POISON;
       efi_status s = firmware::cc_get_event_log(p, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(location, (u64)cc.log.base);
       }
       return s;
     }},
    {"CcMeasurement.MapPcrToMrIndex",
     [](MixedModeCalls &t) {
       host::add_cc_measurement(*t.fw);
       void *p = nullptr;
       EXPECT_EQ(firmware::locate_protocol(cc_measurement_protocol_guid, &p), EFI_SUCCESS);
       u32 index = 0xafafafaf;
       efi_status s = firmware::cc_map_pcr_to_mr_index(p, 9, &index);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(index, 3u);
       }
       return s;
     }},
    {"CcMeasurement.HashLogExtendEvent",
     [](MixedModeCalls &t) {
       host::fake_cc_measurement &cc = host::add_cc_measurement(*t.fw);
       std::vector<u8> data(24, 0xa5);
       // This row installs the confidential-computing protocol and no TCG2 one, so the same
       // routine has to deliver the event here.
       efi_status s = measure_tagged_blob((u64)data.data(), data.size(), MEASURE_LOAD_OPTIONS);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(cc.handed.back().data, data);
       }
       return s;
     }},
    {"GetVariable",
     [](MixedModeCalls &t) {
       t.fw->set_variable(u"SecureBoot", global_variable_guid, 6, {1});
       u32 attributes = 0xafafafaf;
       // Offers four bytes for a one-byte variable, so an answer of 1 proves the size was written
       // back and not just left alone.
       u64 size = 4;
       u8 value[4] = {};
       efi_status s = firmware::get_variable(u"SecureBoot", global_variable_guid, &attributes, &size, value);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(size, 1u);
         EXPECT_EQ(value[0], 1);
         EXPECT_EQ(attributes, 6u);
       }
       return s;
     }},
    {"SetVariable",
     [](MixedModeCalls &t) {
       u8 value = 1;
       efi_status s = firmware::set_variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid, 7, 1, &value);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(t.fw->variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid), std::vector<u8>{1});
       }
       return s;
     }},
    {"DxeServices.GetMemorySpaceDescriptor",
     [](MixedModeCalls &t) {
       efi_handle image = t.fw->new_handle(), device = t.fw->new_handle();
       efi_gcd_memory_space_descriptor above{4 * GiB, GiB, 0xf, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, image, device};
       // The lower region is there to catch a lost high half. The lookup below asks for 4 GiB +
       // 0x1000; cut to 32 bits that is 0x1000, which lies in the reserved region and would return
       // the wrong base, length and type.
       host::add_dxe_services(*t.fw, {{0, 4 * GiB, 0xf, 0, EfiGcdMemoryTypeReserved, nullptr, nullptr}, above});
       efi_gcd_memory_space_descriptor d;
       // Poisons the whole record, because its two handles are four bytes wide in the 32-bit
       // layout and have to be widened one by one, while the 64-bit fields must arrive complete.
       std::memset(&d, 0xaf, sizeof d);
       efi_status s = firmware::gcd_memory_space_descriptor(stub_config_table_lookup(dxe_services_table_guid),
                                                            4 * GiB + 0x1000, &d);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(d.BaseAddress, 4 * GiB);
         EXPECT_EQ(d.Length, GiB);
         EXPECT_EQ(d.Attributes, EFI_MEMORY_XP);
         EXPECT_EQ(d.GcdMemoryType, (u32)EfiGcdMemoryTypeSystemMemory);
         EXPECT_EQ(d.ImageHandle, image);
         EXPECT_EQ(d.DeviceHandle, device);
       }
       return s;
     }},
    {"DxeServices.SetMemorySpaceAttributes",
     [](MixedModeCalls &t) {
       host::add_dxe_services(*t.fw, {});
       // Address, length and attributes each have a nonzero high half, as in the memory attribute
       // rows: 0x1, 0x2 and bit 63.
       efi_status s = firmware::gcd_set_memory_space_attributes(stub_config_table_lookup(dxe_services_table_guid),
                                                                0x123456000, 0x200001000, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(host::gcd_attribute_changes(),
             (std::vector<host::gcd_change>{{0x123456000, 0x200001000, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}}));
       }
       return s;
     }},
    {"CreateEvent",
     [](MixedModeCalls &) {
       efi_event timer = poisoned<void>();
       efi_status s = firmware::create_timer_event(&timer);
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(below_4g(timer));
         EXPECT_EQ(firmware::close_event(timer), EFI_SUCCESS);
       }
       return s;
     }},
    {"SetTimer",
     [](MixedModeCalls &t) {
       efi_event timer = nullptr;
       EXPECT_EQ(firmware::create_timer_event(&timer), EFI_SUCCESS);
       // A trigger time with a high half: 2^32 + 5 units of 100 ns.
       efi_status s = firmware::set_timer(timer, TimerRelative, 0x100000005);
       if (s == EFI_SUCCESS) {
         u64 index = 0;
         efi_event events[] = {timer};
         EXPECT_EQ(firmware::wait_for_event(1, events, &index), EFI_SUCCESS);
         // Waiting moves the simulated clock to the moment the timer fires. Had the high half been
         // lost, the clock would read 5.
         EXPECT_EQ(t.fw->now_100ns(), 0x100000005u);
       }
       return s;
     }},
    {"WaitForEvent",
     [](MixedModeCalls &t) {
       efi_event timer = nullptr;
       EXPECT_EQ(firmware::create_timer_event(&timer), EFI_SUCCESS);
       EXPECT_EQ(firmware::set_timer(timer, TimerRelative, 50), EFI_SUCCESS);
       t.fw->queue_key(0, u'y', 10);
       // The key's event and the timer, as 4-byte events; the key comes first.
       efi_event events[] = {firmware::con_in_wait_for_key(firmware::con_in()), timer};
       // Index 0 is a telling answer: with the high half not cleared it would read
       // 0xafafafaf00000000.
       u64 index = POISON;
       efi_status s = firmware::wait_for_event(2, events, &index);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(index, 0u);
       }
       return s;
     }},
    {"CloseEvent",
     [](MixedModeCalls &) {
       efi_event timer = nullptr;
       EXPECT_EQ(firmware::create_timer_event(&timer), EFI_SUCCESS);
       return firmware::close_event(timer);
     }},
    {"Stall",
     [](MixedModeCalls &t) {
       efi_status s = firmware::stall(250);
       if (s == EFI_SUCCESS) {
         // 250 microseconds are 2500 units of 100 ns.
         EXPECT_EQ(t.fw->now_100ns(), 2500u);
       }
       return s;
     }},
    {"ReadKeyStroke",
     [](MixedModeCalls &t) {
       t.fw->queue_key(0x17, u'k');
       efi_input_key key{};
       efi_status s = firmware::read_key_stroke(firmware::con_in(), &key);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(key.ScanCode, 0x17);
         EXPECT_EQ(key.UnicodeChar, u'k');
       }
       return s;
     }},
    {"Gop.QueryMode",
     [](MixedModeCalls &t) {
       // Mode 0 is current and the rows ask for mode 1, so an answer about the current mode gives
       // 800 by 600 and fails.
       host::fake_graphics_output &g = host::add_graphics_output(*t.fw, {{800, 600}, {1024, 768}}, 0, true);
       u64 size = POISON;
       efi_graphics_output_mode_information *info = poisoned<efi_graphics_output_mode_information>();
       efi_status s = firmware::gop_query_mode(t.protocol_on(g.handle, graphics_output_protocol_guid), 1, &size, &info);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(size, sizeof *info);
         EXPECT_TRUE(below_4g(info));
         EXPECT_EQ(info->HorizontalResolution, 1024u);
         // The firmware allocates the record for the caller, who has to free it.
         EXPECT_EQ(firmware::free_pool(info), EFI_SUCCESS);
       }
       return s;
     }},
    {"Gop.SetMode",
     [](MixedModeCalls &t) {
       host::fake_graphics_output &g = host::add_graphics_output(*t.fw, {{800, 600}, {1024, 768}}, 0, true);
       void *gop = t.protocol_on(g.handle, graphics_output_protocol_guid);
       efi_status s = firmware::gop_set_mode(gop, 1);
       if (s == EFI_SUCCESS) {
         // The 32-bit mode record follows the firmware's.
         firmware::gop_mode_state now{};
         EXPECT_TRUE(firmware::gop_mode(gop, &now));
         EXPECT_EQ(now.mode, 1u);
         EXPECT_EQ(now.info->VerticalResolution, 768u);
       }
       return s;
     }},
    {"Smbios.GetNext",
     [](MixedModeCalls &t) {
       host::add_smbios_protocol(*t.fw, {host::smbios_system_information("Tablet 8")});
       void *smbios = nullptr;
       EXPECT_EQ(firmware::locate_protocol(smbios_protocol_guid, &smbios), EFI_SUCCESS);
       // This value asks for the first matching record. The call replaces it with the handle of
       // the record found, which is what the comparison with the record's own header checks.
       u16 handle = SMBIOS_HANDLE_PI_RESERVED;
       u8 type = 1;
       smbios_header *record = poisoned<smbios_header>();
       efi_status s = firmware::smbios_get_next(smbios, &handle, &type, &record);
       if (s == EFI_SUCCESS) {
         EXPECT_TRUE(below_4g(record));
         EXPECT_EQ(record->type, 1);
         EXPECT_EQ(handle, record->handle);
       }
       return s;
     }},
    {"AppleProperties.GetAll",
     [](MixedModeCalls &t) {
       host::add_apple_properties(*t.fw, APPLE_PROPERTIES_VERSION, std::vector<u8>(24, 0x3c));
       void *p = nullptr;
       EXPECT_EQ(firmware::locate_protocol(apple_properties_protocol_guid, &p), EFI_SUCCESS);
       EXPECT_EQ(firmware::apple_properties_version(p), APPLE_PROPERTIES_VERSION);  // four bytes here
       u8 buffer[32] = {};
       // This protocol's size is 32 bits wide on both kinds of firmware, so nothing needs widening
       // and no high half is poisoned.
       u32 size = sizeof buffer;
       efi_status s = firmware::apple_properties_get_all(p, buffer, &size);
       if (s == EFI_SUCCESS) {
         EXPECT_EQ(size, 24u);
         EXPECT_EQ(buffer[23], 0x3c);
       }
       return s;
     }},
};

TEST_F(MixedModeCalls, EveryCallArrivesWholeAndItsOutValuesReadWhole) {
  for (const auto &c : calls) {
    SCOPED_TRACE(c.service);
    fresh();
    EXPECT_EQ(c.call(*this), EFI_SUCCESS);
    // Catches a row that passes without reaching the service it is named for.
    EXPECT_GE(fw->calls(c.service), 1u);
    // The seam records misuse here instead of failing the call, so a row can return success and
    // still have passed a slot wider than 32 bits.
    EXPECT_EQ(fw->problems(), std::vector<std::string>{});
  }
}

TEST_F(MixedModeCalls, EveryStatusComesBackWidened) {
  struct {
    // EFI_DEVICE_ERROR is 0x8000000000000007. The firmware returns 0x80000007, and the layer has
    // to move the error bit from 31 back to 63. Status 1 has no error bit, so it must not gain
    // one.
    efi_status scripted;
  } statuses[] = {{EFI_DEVICE_ERROR}, {EFI_NOT_FOUND}, {1} /* a warning stays one */};
  for (const auto &c : calls)
    for (const auto &st : statuses) {
      SCOPED_TRACE(c.service);
      fresh();
      // Has to follow fresh(), which discards earlier scripts. It replaces the answer to the first
      // call of this service, so the tested call must be the first one its row makes to it.
      fw->fail(c.service, 1, st.scripted);
      EXPECT_EQ(c.call(*this), st.scripted) << std::hex << st.scripted;
      EXPECT_EQ(fw->problems(), std::vector<std::string>{});
    }
}

// What no status comes back from: table reads, the console, the loaded
// image's fields and the device-path text conversion, all at their 32-bit
// offsets and widened from four bytes.
TEST_F(MixedModeCalls, ReadsAndAnswersThatAreNoStatus) {
  EXPECT_EQ(std::u16string((const char16_t *)firmware::vendor()), u"Tavik test firmware");
  EXPECT_EQ(firmware::revision(), fw->system_table()->Hdr.Revision);

  firmware::output_string(u"from the stub\r\n");
  EXPECT_EQ(console(), "from the stub\r\n");

  fw->set_load_options(u"options");
  fw->loaded_image()->DeviceHandle = fw->new_handle();
  void *li = protocol_on(fw->image_handle(), loaded_image_protocol_guid);
  firmware::load_options o = firmware::loaded_image_options(li);
  EXPECT_EQ(o.address, fw->loaded_image()->LoadOptions);
  // Seven characters and the terminator at two bytes each.
  EXPECT_EQ(o.bytes, 16u);
  EXPECT_EQ(firmware::loaded_image_device(li), fw->loaded_image()->DeviceHandle);

  host::pci_function &fn = pci_bridge();
  fw->set_option_rom(fn, std::vector<u8>(0x200, 0x55));
  firmware::pci_rom_image rom = firmware::pci_rom(protocol_on(fn.handle, pci_io_protocol_guid));
  EXPECT_EQ(rom.size, 0x200u);
  EXPECT_TRUE(below_4g(rom.image));

  host::fake_graphics_output &g = host::add_graphics_output(*fw, {{640, 480}}, 0, true);
  std::vector<u8> block(128, 0x11);
  host::add_edid(*fw, g.handle, edid_active_protocol_guid, block);
  firmware::edid_block edid = firmware::edid(protocol_on(g.handle, edid_active_protocol_guid));
  EXPECT_EQ(edid.size, 128u);
  EXPECT_TRUE(below_4g(edid.bytes));

  host::add_device_path_from_text(*fw);
  void *text = nullptr;
  ASSERT_EQ(firmware::locate_protocol(device_path_from_text_protocol_guid, &text), EFI_SUCCESS);
  const void *path = firmware::device_path_from_text(text, u"initrd");
  // ASSERT stops the test here, because the comparison below reads through this pointer.
  ASSERT_TRUE(below_4g(path));
  std::vector<u8> want = host::dp_path({host::dp_file_path(u"initrd")});
  EXPECT_EQ(std::memcmp(path, want.data(), want.size()), 0);
  // The converted path is pool memory that belongs to the caller. The cast only removes the const
  // that free_pool does not take.
  EXPECT_EQ(firmware::free_pool(const_cast<void *>(path)), EFI_SUCCESS);
}

// Values that 32-bit firmware cannot take are refused without a call, never
// cut to their low half; so are more events than the 4-byte copy holds.
TEST_F(MixedModeCalls, ValuesBeyondThirtyTwoBitsAreRefused) {
  // Its low half is 0. Cases that add 1 have a low half of 1, so a layer that merely cut the value
  // would turn a huge request into a valid one for a single page, byte or word and report success.
  constexpr u64 BEYOND = 1ull << 32;
  const struct {
    const char *service;
    // Allocations are refused as out of resources, the answer a caller already expects when memory
    // is short. The other calls report an invalid parameter.
    efi_status refusal;
    std::function<efi_status(MixedModeCalls &)> call;
  } cases[] = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES,
       [](MixedModeCalls &) {
         void *buffer = nullptr;
         return firmware::allocate_pool(EfiLoaderData, BEYOND, &buffer);
       }},
      {"AllocatePages", EFI_OUT_OF_RESOURCES,
       [](MixedModeCalls &) {
         u64 address = 0;
         return firmware::allocate_pages(AllocateAnyPages, EfiLoaderData, BEYOND, &address);
       }},
      {"FreePages", EFI_INVALID_PARAMETER, [](MixedModeCalls &) { return firmware::free_pages(0x100000, BEYOND + 1); }},
      {"SetVariable", EFI_INVALID_PARAMETER,
       [](MixedModeCalls &) {
         u8 byte = 0;
         return firmware::set_variable(u"X", global_variable_guid, 7, BEYOND, &byte);
       }},
      {"Rng.GetRNG", EFI_INVALID_PARAMETER,
       [](MixedModeCalls &t) {
         host::add_rng(*t.fw);
         void *rng = nullptr;
         EXPECT_EQ(firmware::locate_protocol(rng_protocol_guid, &rng), EFI_SUCCESS);
         // A single byte is enough, because the call must be refused before anything is written to
         // it.
         u8 byte = 0;
         return firmware::rng_get(rng, nullptr, BEYOND + 1, &byte);
       }},
      {"PciIo.Pci.Read", EFI_INVALID_PARAMETER,
       [](MixedModeCalls &t) {
         u16 word = 0;
         return firmware::pci_config_read(t.protocol_on(t.pci_bridge().handle, pci_io_protocol_guid),
                                          EfiPciIoWidthUint16, 0, BEYOND + 1, &word);
       }},
      {"PciIo.Pci.Write", EFI_INVALID_PARAMETER,
       [](MixedModeCalls &t) {
         u16 word = 0;
         return firmware::pci_config_write(t.protocol_on(t.pci_bridge().handle, pci_io_protocol_guid),
                                           EfiPciIoWidthUint16, 4, BEYOND + 1, &word);
       }},
      {"WaitForEvent", EFI_INVALID_PARAMETER,
       [](MixedModeCalls &) {
         efi_event timer = nullptr;
         EXPECT_EQ(firmware::create_timer_event(&timer), EFI_SUCCESS);
         // The one case here that is about a number of items and not about a value of 2^32 or
         // more: five valid events are too many.
         efi_event events[] = {timer, timer, timer, timer, timer};
         u64 index = POISON;
         return firmware::wait_for_event(5, events, &index);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    fresh();
    EXPECT_EQ(c.call(*this), c.refusal);
    // Shows that the refusal came from the call layer and not from the firmware.
    EXPECT_EQ(fw->calls(c.service), 0u);
    EXPECT_EQ(fw->problems(), std::vector<std::string>{});
  }
}

// An in/out size beyond 32 bits offers 32-bit firmware the most it can
// name, and the answer, written in four bytes, reads back whole; a stall
// beyond 32 bits of microseconds waits the most the firmware can name.
TEST_F(MixedModeCalls, SizesBeyondThirtyTwoBitsOfferTheMost) {
  const struct {
    const char *service;
    // The size expected back, which depends on what the row sets up: a one-byte variable, the
    // nine-byte file, its information record, or the five bytes of the load file.
    u64 answer;
    std::function<efi_status(MixedModeCalls &, u64 *size, void *buffer)> call;
  } cases[] = {
      {"GetVariable", 1,
       [](MixedModeCalls &t, u64 *size, void *buffer) {
         t.fw->set_variable(u"SecureBoot", global_variable_guid, 6, {1});
         return firmware::get_variable(u"SecureBoot", global_variable_guid, nullptr, size, buffer);
       }},
      {"File.Read", 9,
       [](MixedModeCalls &t, u64 *size, void *buffer) {
         return firmware::file_read(t.open_file(t.volume()), size, buffer);
       }},
      {"File.GetInfo", sizeof(efi_file_info) + 14,
       [](MixedModeCalls &t, u64 *size, void *buffer) {
         return firmware::file_info(t.open_file(t.volume()), size, buffer);
       }},
      {"LoadFile2.LoadFile", 5,
       [](MixedModeCalls &t, u64 *size, void *buffer) {
         std::vector<u8> path = t.initrd_path();
         host::fake_load_file2 &lf = host::add_load_file2(*t.fw, path, {1, 2, 3, 4, 5});
         return firmware::load_file2(t.protocol_on(lf.handle, load_file2_protocol_guid), path.data(), size, buffer);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    fresh();
    // Must hold the largest answer in the table, since the firmware is told of nearly 4 GiB and
    // will not stop at the real end.
    alignas(8) u8 buffer[256] = {};
    // The high half is poison and the low half is 256. If it were not cleared after the call, an
    // answer of 5 would read 0xafafafaf00000005.
    u64 size = (POISON & ~0xffffffffull) | sizeof buffer;
    EXPECT_EQ(c.call(*this, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, c.answer);
    EXPECT_EQ(fw->problems(), std::vector<std::string>{});
  }

  fresh();
  EXPECT_EQ(firmware::stall((1ull << 32) + 5), EFI_SUCCESS);
  // The longest wait that can be named is 0xffffffff microseconds, at ten clock units each.
  // Cutting the request to its low half would have waited 5 microseconds.
  EXPECT_EQ(fw->now_100ns(), 0xffffffffull * 10);
  EXPECT_EQ(fw->problems(), std::vector<std::string>{});
}

// Nothing 32-bit firmware hands out lies above 4 GiB, whatever its map
// holds there.
TEST_F(MixedModeCalls, PagesStayBelowFourGiB) {
  // Most of the memory now lies above 4 GiB, and the call below sets no limit. Allocation takes
  // the highest page that fits, so without a bound for 32-bit firmware the page would come from up
  // there.
  fw->set_memory(EfiConventionalMemory, 4 * GiB, 60 * GiB);
  u64 page = 0;
  ASSERT_EQ(alloc_pages_below(4096, &page, ~0ull), EFI_SUCCESS);
  // Tighter than 4 GiB, because the fixture's own conventional memory ends below 1 GiB.
  EXPECT_LT(page, 1 * GiB);
}

}  // namespace
}  // namespace boot::test
