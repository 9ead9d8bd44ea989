// A scriptable UEFI firmware for host tests of the EFI stub.
//
// Its system table, boot services, runtime services and protocols are real
// tables whose members are host functions with the firmware's calling
// convention, so the stub calls them exactly as it calls a real firmware.
// Everything it hands out lies in fake physical memory at the address it
// names: its own tables in two arenas it maps at construction, and every page
// or pool allocation, which is mapped when it is made. The memory map is the
// firmware's own: allocations split and retype its descriptors, and its key
// changes with every change.
//
// Tests script it (memory map, load options, protocols, variables, keys,
// faults) and read back what the stub did (calls, console text, live
// allocations, problems). README.md says how, and how to add a service.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/efi.h"

namespace boot::host {

// Thrown by Exit: the image has ended and control is back with the firmware.
struct firmware_exit {
  efi_status status;
};
// Thrown by WaitForEvent when nothing it waits for can ever be signalled: a
// real machine would wait for ever.
struct firmware_hang {
  std::string why;
};

struct memory_region {
  u32 type;
  u64 start;
  u64 pages;
  u64 attribute;
  u64 end() const { return start + pages * EFI_PAGE_SIZE; }
  bool operator==(const memory_region &) const = default;
};

struct allocation {
  enum kind_t : u8 { pages, pool } kind;
  u64 address;
  u64 bytes;  // pool: the size asked for; pages: pages x 4096
  u32 memory_type;
  bool operator==(const allocation &) const = default;
};

class presentation32;

struct pci_function {
  u16 segment;
  u8 bus, device, function;
  u8 config[256];
  efi_handle handle;
  efi_pci_io_protocol *protocol;
  u16 config16(u32 offset) const { return (u16)(config[offset] | config[offset + 1] << 8); }
};

class fake_firmware {
 public:
  // The firmware's own tables live in two arenas that are always mapped and
  // never handed out: boot-services data (boot services table, handles,
  // protocols) and runtime-services data (system table, runtime services,
  // vendor string, configuration-table array). They lie low, below where a
  // test puts a kernel (16 MiB) and clear of a sanitizer's shadow.
  static constexpr u64 boot_arena = 0x200000;
  static constexpr u64 runtime_arena = 0x400000;
  static constexpr u64 arena_bytes = 0x200000;
  static constexpr u64 arenas_end = runtime_arena + arena_bytes;

  struct config {
    // Conventional memory [0, 640 KiB) and [arenas_end, ram_top).
    u64 ram_top = 0x40000000;
    u32 revision = (2 << 16) | 70;
    std::u16string vendor = u"Tavik test firmware";
    // 32-bit firmware: tables and protocols in their 32-bit layouts, calls
    // through the mixed-mode seam, every allocation below 4 GiB
    // (firmware32.h).
    bool firmware_32bit = false;
  };

  fake_firmware() : fake_firmware(config{}) {}
  explicit fake_firmware(const config &c);
  ~fake_firmware();
  fake_firmware(const fake_firmware &) = delete;
  fake_firmware &operator=(const fake_firmware &) = delete;

  // The live firmware of the process (there is at most one).
  static fake_firmware &current();

  efi_system_table *system_table() { return st_; }
  // The system table the firmware hands the image: the 32-bit one when it
  // presents itself as 32-bit firmware.
  efi_system_table *handed_system_table();
  presentation32 *presentation() { return p32_.get(); }
  // An interface or configuration table as the image gets it (its 32-bit
  // form on 32-bit firmware).
  void *handed(const efi_guid &guid, void *interface);
  efi_boot_services *boot_services() { return bs_; }
  efi_runtime_services *runtime_services() { return rt_; }
  efi_handle image_handle() const { return image_handle_; }
  efi_loaded_image_protocol *loaded_image() { return loaded_image_; }

  // ---- calls and faults
  // Every service counts its calls by its UEFI name ("AllocatePool",
  // "GetVariable", "OutputString", "PciIo.Pci.Read", ...). A rule makes the
  // nth call (1-based), or every call from the nth on, answer a status
  // without doing anything. A service may add a qualifier in parentheses
  // ("GetVariable(SecureBoot)"); rules for the qualified name apply to those
  // calls only, and both names are counted.
  void fail(const std::string &service, unsigned nth, efi_status status);
  void fail_from(const std::string &service, unsigned nth, efi_status status);
  void fail_always(const std::string &service, efi_status status) { fail_from(service, 1, status); }
  // Runs before the service does its work (after the rules let the call
  // through); the argument is the call's number.
  void on_call(const std::string &service, std::function<void(unsigned)> hook);
  unsigned calls(const std::string &service) const;
  // Every call in order, qualified where the service qualifies it.
  const std::vector<std::string> &call_log() const { return call_log_; }
  // What every service does first: count and log the call, note a boot-time
  // service used after ExitBootServices, run the hook, and return the
  // scripted status when a rule fires. Services added beside this class
  // call it too.
  std::optional<efi_status> enter(const std::string &service, const std::string &qualifier = {},
                                  bool boot_time = true);

  // ---- memory map
  // Paints [start, start + bytes) (whole pages) with a type and attribute,
  // replacing what the map said there. The firmware's arenas cannot be
  // painted. Memory is backed only where something is allocated.
  void set_memory(u32 type, u64 start, u64 bytes, u64 attribute = 0);
  // Leaves only the firmware's arenas in the map.
  void clear_memory_map();
  const std::vector<memory_region> &memory_map() const { return regions_; }
  u64 map_key() const { return map_key_; }
  // What GetMemoryMap reports: the stride (48 as real firmware uses; 40 or
  // odd sizes on request) and the version.
  u64 descriptor_size = 48;
  u32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // What every descriptor's VirtualStart holds (firmware need not clear it).
  u64 reported_virtual_start = 0;
  // When set, GetMemoryMap reports these bytes as the map (descriptor_size
  // still gives the stride) instead of describing its own regions; page
  // allocation still follows the regions.
  std::optional<std::vector<u8>> raw_map;
  // Bytes a successful GetMemoryMap adds to the size it reports, past what
  // it wrote (and past the caller's buffer), as miscounting firmware might.
  u64 overreported_map_bytes = 0;
  // After GetMemoryMap answers EFI_BUFFER_TOO_SMALL, the firmware makes this
  // many page allocations of its own (two more descriptors each) before the
  // next call, as its timers and drivers do on a real machine.
  unsigned grow_after_size_query = 0;
  // One such allocation now.
  void firmware_allocates_page();
  // When set, pool memory comes only from conventional memory in
  // [first, second), so a test's map keeps the shape it was given.
  std::optional<std::pair<u64, u64>> pool_range;

  // ---- allocations made by the image
  std::vector<allocation> live_allocations() const;
  const std::vector<allocation> &allocation_log() const { return allocation_log_; }
  // Pool memory a service hands the image (LocateHandleBuffer's array, a
  // mode description): recorded like AllocatePool's, but not a call of the
  // image's. Null when no memory is left.
  void *pool_alloc(u32 type, u64 size);

  // ---- protocols and configuration tables
  efi_handle new_handle();
  void install(efi_handle handle, const efi_guid &guid, void *interface);
  void uninstall(efi_handle handle, const efi_guid &guid);
  // Zeroed memory in the boot-services arena for protocol interfaces and
  // what they point at; it lives as long as the firmware.
  void *firmware_memory(u64 bytes, u64 align = 16);
  // A copy of these bytes there (a device path, a table the firmware holds).
  void *firmware_copy(const std::vector<u8> &bytes);
  template <class T>
  T *make() {
    return static_cast<T *>(firmware_memory(sizeof(T), alignof(T) < 16 ? 16 : alignof(T)));
  }
  void *config_table(const efi_guid &guid) const;
  const std::vector<efi_configuration_table> &config_tables() const { return config_; }
  void set_config_table(const efi_guid &guid, void *table);  // not counted as a call

  // ---- loaded image (on image_handle())
  void set_load_options(const std::vector<u8> &bytes);
  void set_load_options(const std::u16string &text, bool with_terminator = true);

  // ---- console
  // Each OutputString call's text, and all of them as UTF-8 (unpaired
  // surrogates as U+FFFD).
  const std::vector<std::u16string> &console_chunks() const { return console_chunks_; }
  std::string console_text() const;
  void clear_console() { console_chunks_.clear(); }
  // A key arrives on ConIn at the given time of the firmware clock.
  void queue_key(u16 scan_code, char16_t unicode, u64 at_100ns = 0);
  // The firmware clock, in 100 ns units; Stall and waiting advance it.
  u64 now_100ns() const { return clock_100ns_; }

  // ---- variables
  void set_variable(const std::u16string &name, const efi_guid &vendor, u32 attributes, const std::vector<u8> &data);
  std::optional<std::vector<u8>> variable(const std::u16string &name, const efi_guid &vendor) const;
  std::optional<u32> variable_attributes(const std::u16string &name, const efi_guid &vendor) const;

  // ---- PCI
  // A PCI function with a PCI I/O protocol on a handle of its own; the class
  // is base class << 8 | subclass.
  pci_function &add_pci_function(u16 segment, u8 bus, u8 device, u8 function, u16 class_code, u16 command);
  // The option-ROM image the firmware holds for the function (RomImage and
  // RomSize); rom_size, when set, is the size the protocol claims instead.
  void set_option_rom(pci_function &fn, std::vector<u8> image, std::optional<u64> rom_size = {});
  const std::vector<efi_handle> &disconnected() const { return disconnected_; }

  // ---- what went wrong
  // Double frees, frees of memory never handed out, pool overruns, boot-time
  // services used after ExitBootServices, members that are not simulated.
  const std::vector<std::string> &problems();
  void problem(const std::string &what) { problems_.push_back(what); }
  bool boot_services_exited() const { return exited_; }

  // ---- state of protocols added beside this class
  // Kept as long as the firmware, so an interface in firmware memory can
  // point back at it.
  template <class T, class... Args>
  T &keep(Args &&...args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    kept_.push_back(p);
    return *p;
  }

 private:
  friend struct firmware_services;
  friend class presentation32;
  struct rule {
    unsigned first, last;  // last 0: no end
    efi_status status;
  };
  struct handle_record {
    efi_handle handle;
    std::vector<std::pair<efi_guid, void *>> protocols;
  };
  struct event_record {
    u32 type;
    efi_event_notify notify;
    void *context;
    bool signalled;
    u64 deadline;  // 0: no timer set
    u64 period;
  };
  struct key_record {
    u64 at;
    efi_input_key key;
  };
  struct variable_record {
    u32 attributes;
    std::vector<u8> data;
  };


  // Zeroed memory in the runtime-services arena, for the tables that live
  // there in either presentation.
  void *runtime_memory(u64 bytes);
  static void *arena_memory(u64 &next, u64 end, u64 bytes, u64 align);
  void build_tables(const config &c);
  void rebuild_config_array();
  void back(u64 start, u64 bytes);
  void paint(u32 type, u64 start, u64 pages, u64 attribute);
  std::optional<u64> find_free(u64 pages, u64 max_address, u64 min_address, bool low_first) const;
  bool is_free(u64 start, u64 pages) const;
  void record_free(allocation::kind_t kind, u64 address, const std::string &what);
  void check_canary(const allocation &a);
  bool is_backed(u64 start, u64 bytes) const;
  handle_record *find_handle(efi_handle handle);
  std::vector<efi_handle> handles_with(u32 search_type, const efi_guid *guid);
  bool key_ready() const { return !keys_.empty() && keys_.front().at <= clock_100ns_; }
  void *find_protocol(efi_handle handle, const efi_guid &guid);
  bool has_protocol(efi_handle handle, const efi_guid &guid);

  efi_system_table *st_ = nullptr;
  efi_boot_services *bs_ = nullptr;
  efi_runtime_services *rt_ = nullptr;
  efi_handle image_handle_ = nullptr;
  efi_loaded_image_protocol *loaded_image_ = nullptr;
  efi_simple_text_input_protocol *con_in_ = nullptr;
  u64 boot_next_ = boot_arena, runtime_next_ = runtime_arena;

  std::map<std::string, std::vector<rule>> rules_;
  std::map<std::string, std::function<void(unsigned)>> hooks_;
  std::map<std::string, unsigned> counts_;
  std::vector<std::string> call_log_;

  std::vector<memory_region> regions_;  // sorted, never overlapping
  u64 map_key_ = 1;
  unsigned pending_growth_ = 0;
  std::map<u64, u64> backed_;  // mapped ranges: start -> end
  std::vector<allocation> allocation_log_;
  std::map<u64, allocation> live_;  // by address
  std::vector<allocation> freed_;

  std::vector<efi_configuration_table> config_;
  efi_configuration_table *config_array_ = nullptr;
  u64 config_capacity_ = 0;

  std::vector<handle_record> handles_;
  std::map<efi_event, event_record> events_;
  std::deque<key_record> keys_;
  u64 clock_100ns_ = 0;
  std::vector<std::u16string> console_chunks_;
  std::map<std::pair<std::u16string, std::string>, variable_record> variables_;
  std::deque<pci_function> pci_;
  std::vector<efi_handle> disconnected_;

  std::vector<std::string> problems_;
  std::vector<std::shared_ptr<void>> kept_;
  unsigned ebs_calls_ = 0;
  bool exited_ = false;
  std::unique_ptr<presentation32> p32_;
};

}  // namespace boot::host
