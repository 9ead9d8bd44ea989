// The simulated firmware's construction, its tables and the bookkeeping every
// service shares: call counts, scripted faults, handles, configuration tables.
#include "firmware/fake_firmware.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "firmware/firmware32.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

// The one instance through which service functions, which get no pointer to the firmware, find
// their state.
fake_firmware *live_firmware;

// A table member the simulation does not provide: the call is reported as a
// problem and answered EFI_UNSUPPORTED.
template <unsigned Table, unsigned Offset>
EFI_ABI efi_status unsimulated() {
  // Table and Offset are fixed for each instantiation, so a stub can name the slot it stands in
  // without any help from its arguments.
  static const char *const names[] = {"boot services", "runtime services"};
  fake_firmware::current().problem(std::string("call to an unsimulated member of the ") + names[Table] +
                                   " at offset " + hex(Offset));
  return EFI_UNSUPPORTED;
}

template <unsigned Table, size_t... I>
void fill_unsimulated(void **slots, std::index_sequence<I...>) {
  void *stubs[] = {reinterpret_cast<void *>(&unsimulated<Table, 0x18 + 8 * I>)...};
  for (size_t i = 0; i < sizeof...(I); i++)
    if (!slots[i]) slots[i] = stubs[i];
}

// The load options lie at the end of this window, against a page that
// cannot be read, so a read past their size faults at once.
constexpr u64 options_window = fake_firmware::boot_arena + fake_firmware::arena_bytes - 0x20000;
// The arena's last page is the guard, which leaves 0x20000 - 0x1000 = 0x1f000 bytes of window for
// the options.
constexpr u64 options_guard = fake_firmware::boot_arena + fake_firmware::arena_bytes - 0x1000;

}  // namespace

std::string hex(u64 v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
  return buf;
}

fake_firmware &fake_firmware::current() {
  if (!live_firmware) throw std::logic_error("no simulated firmware is live");
  return *live_firmware;
}

// The order matters: the arenas are backed before build_tables allocates from them, and the 32-bit
// presentation is made once the tables exist. live_firmware is set last, so a throw on the way
// leaves no half-built firmware current.
fake_firmware::fake_firmware(const config &c) {
  if (live_firmware) throw std::logic_error("only one simulated firmware at a time");
  back(boot_arena, arena_bytes);
  back(runtime_arena, arena_bytes);
  // From here on the page faults for the simulation's own code as well. firmware_memory stops at
  // options_window and so never hands it out.
  mprotect((void *)options_guard, 0x1000, PROT_NONE);

  // These are the first 0xa0 pages, 640 KiB. The next call paints from the end of the arenas to
  // ram_top, and its division drops a partial page at the top.
  paint(EfiConventionalMemory, 0, 0xa0, EFI_MEMORY_WB);
  paint(EfiConventionalMemory, arenas_end, (c.ram_top - arenas_end) / EFI_PAGE_SIZE, EFI_MEMORY_WB);
  paint(EfiBootServicesData, boot_arena, arena_bytes / EFI_PAGE_SIZE, EFI_MEMORY_WB);
  paint(EfiRuntimeServicesData, runtime_arena, arena_bytes / EFI_PAGE_SIZE, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
  build_tables(c);
  if (c.firmware_32bit) p32_ = std::make_unique<presentation32>(*this);
  live_firmware = this;
}

fake_firmware::~fake_firmware() {
  // The presentation was built on this object, so it goes while the arenas are still mapped.
  p32_.reset();
  for (auto [start, end] : backed_) munmap((void *)start, end - start);
  live_firmware = nullptr;
}

void fake_firmware::build_tables(const config &c) {
  // The system table, the runtime services and the vendor text come from the runtime arena, whose
  // memory type is one that outlives boot services.
  st_ = static_cast<efi_system_table *>(runtime_memory(sizeof(efi_system_table)));
  rt_ = static_cast<efi_runtime_services *>(runtime_memory(sizeof(efi_runtime_services)));
  bs_ = make<efi_boot_services>();

  // The extra unit is the terminator, already zero because arena memory is cleared: a vendor of 5
  // characters takes 12 bytes, of which 10 are copied.
  auto *vendor = static_cast<efi_char16 *>(runtime_memory((c.vendor.size() + 1) * 2));
  std::memcpy(vendor, c.vendor.data(), c.vendor.size() * 2);
  st_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, c.revision, sizeof(efi_system_table), 0, 0};
  st_->FirmwareVendor = vendor;
  st_->FirmwareRevision = 0x10000;
  st_->RuntimeServices = rt_;
  st_->BootServices = bs_;
  bs_->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, c.revision, sizeof(efi_boot_services), 0, 0};
  rt_->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, c.revision, sizeof(efi_runtime_services), 0, 0};

  firmware_services::fill_memory(bs_);
  firmware_services::fill_handles(bs_);
  firmware_services::fill_events(bs_);
  firmware_services::fill_variables(rt_);
  // Treats the table from its first member after the header as an array of 8-byte slots, so the
  // count is the table's size less 0x18, divided by 8.
  fill_unsimulated<0>(reinterpret_cast<void **>(&bs_->RaiseTPL),
                      std::make_index_sequence<(sizeof(efi_boot_services) - 0x18) / 8>());
  fill_unsimulated<1>(reinterpret_cast<void **>(&rt_->GetTime),
                      std::make_index_sequence<(sizeof(efi_runtime_services) - 0x18) / 8>());

  image_handle_ = new_handle();
  loaded_image_ = make<efi_loaded_image_protocol>();
  loaded_image_->Revision = 0x1000;
  loaded_image_->SystemTable = st_;
  loaded_image_->ImageCodeType = EfiLoaderCode;
  loaded_image_->ImageDataType = EfiLoaderData;
  install(image_handle_, loaded_image_protocol_guid, loaded_image_);
  firmware_services::make_consoles(*this);
  // There are no tables yet, but this gives the system table a real array and a count of 0 from
  // the start.
  rebuild_config_array();
}

// ---- calls and faults

void fake_firmware::fail(const std::string &service, unsigned nth, efi_status status) {
  // The rule covers just the nth call, counted from 1. The name may also be the qualified form,
  // "Service(qualifier)", and then nth counts only the calls with that qualifier.
  rules_[service].push_back({nth, nth, status});
}

void fake_firmware::fail_from(const std::string &service, unsigned nth, efi_status status) {
  // A last call of 0 marks a rule without an end.
  rules_[service].push_back({nth, 0, status});
}

void fake_firmware::on_call(const std::string &service, std::function<void(unsigned)> hook) {
  // A second hook for the same name replaces the first, whereas fault rules add up.
  hooks_[service] = std::move(hook);
}

unsigned fake_firmware::calls(const std::string &service) const {
  auto it = counts_.find(service);
  return it == counts_.end() ? 0 : it->second;
}

// The gate a service passes before its own work. A status returned here is the service's answer
// and must be returned at once; nothing returned means the service carries on. With boot_time set,
// the call is also checked against the state of ExitBootServices.
std::optional<efi_status> fake_firmware::enter(const std::string &service, const std::string &qualifier,
                                               bool boot_time) {
  std::string full = qualifier.empty() ? service : service + "(" + qualifier + ")";
  // A qualified call is counted under both names. If S is called with x and then with y, the
  // second call has n = 2 and nq = 1. Counting comes first, so calls that are refused or made to
  // fail are counted and logged too.
  unsigned n = ++counts_[service];
  unsigned nq = qualifier.empty() ? n : ++counts_[full];
  call_log_.push_back(full);

  // Returning here means neither fault rules nor hooks see a call made after the exit.
  if (boot_time && exited_) {
    problem(full + " after boot services were left");
    return EFI_UNSUPPORTED;
  }
  // Once ExitBootServices has been called, even when it failed, the image
  // may only fetch the map again and retry.
  if (boot_time && ebs_calls_ && service != "GetMemoryMap" && service != "ExitBootServices")
    problem(full + " after ExitBootServices");

  // The first rule added that matches wins: after fail_from(S, 2, A), a later fail(S, 3, B) has no
  // effect, because call 3 already matches A.
  auto fires = [&](const std::string &name, unsigned count) -> std::optional<efi_status> {
    auto it = rules_.find(name);
    if (it == rules_.end()) return std::nullopt;
    for (const rule &r : it->second)
      if (count >= r.first && (r.last == 0 || count <= r.last)) return r.status;
    return std::nullopt;
  };
  // A rule for the qualified name is tried before one for the plain service, each against its own
  // count.
  if (!qualifier.empty())
    if (auto s = fires(full, nq)) return s;
  if (auto s = fires(service, n)) return s;

  // Hooks run only when no rule fired, the qualified one first. They run before the service's
  // work, so what a hook changes is seen by the very call that triggered it.
  if (!qualifier.empty())
    if (auto it = hooks_.find(full); it != hooks_.end()) it->second(nq);
  if (auto it = hooks_.find(service); it != hooks_.end()) it->second(n);
  return std::nullopt;
}

// ---- handles, protocols and configuration tables

// Zeroed memory from an arena, which never gives it back.
void *fake_firmware::arena_memory(u64 &next, u64 end, u64 bytes, u64 align) {
  // Rounds up to a multiple of align, which must be a power of two: 0x1003 with an alignment of 16
  // becomes 0x1010.
  u64 at = (next + align - 1) & ~(align - 1);
  // Checked before next is moved, so a request that does not fit leaves the arena as it was.
  if (at + bytes > end) throw std::runtime_error("the simulated firmware's arena is full");
  next = at + bytes;
  std::memset((void *)at, 0, bytes);
  return (void *)at;
}

void *fake_firmware::firmware_memory(u64 bytes, u64 align) {
  // The limit is the options window, not the arena's end, so allocations cannot run into the load
  // options.
  return arena_memory(boot_next_, options_window, bytes, align);
}

void *fake_firmware::firmware_copy(const std::vector<u8> &bytes) {
  void *at = firmware_memory(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

void *fake_firmware::runtime_memory(u64 bytes) {
  return arena_memory(runtime_next_, runtime_arena + arena_bytes, bytes, 16);
}

efi_handle fake_firmware::new_handle() {
  // The handle is the address of a fresh 8-byte block. Arena memory is not reused, so no two
  // handles share a value.
  efi_handle h = firmware_memory(8, 8);
  handles_.push_back({h, {}});
  return h;
}

fake_firmware::handle_record *fake_firmware::find_handle(efi_handle handle) {
  for (auto &h : handles_)
    if (h.handle == handle) return &h;
  return nullptr;
}

// Null may mean an unknown handle, a missing protocol or one installed without an interface;
// has_protocol tells the last case apart.
void *fake_firmware::find_protocol(efi_handle handle, const efi_guid &guid) {
  handle_record *h = find_handle(handle);
  if (!h) return nullptr;
  for (auto &[g, iface] : h->protocols)
    if (!std::memcmp(&g, &guid, sizeof guid)) return iface;
  return nullptr;
}

// A protocol may be installed with no interface (a tag such as the
// console-out device GUID): it is there all the same.
bool fake_firmware::has_protocol(efi_handle handle, const efi_guid &guid) {
  handle_record *h = find_handle(handle);
  if (!h) return false;
  for (auto &p : h->protocols)
    if (!std::memcmp(&p.first, &guid, sizeof guid)) return true;
  return false;
}

void fake_firmware::install(efi_handle handle, const efi_guid &guid, void *interface) {
  handle_record *h = find_handle(handle);
  if (!h) throw std::invalid_argument("install on a handle the firmware never made");
  // Removing the old entry first keeps one entry for each GUID on a handle, so installing again
  // replaces the interface.
  uninstall(handle, guid);
  h->protocols.push_back({guid, interface});
}

void fake_firmware::uninstall(efi_handle handle, const efi_guid &guid) {
  handle_record *h = find_handle(handle);
  // An unknown handle is passed over quietly here, while install throws on one.
  if (!h) return;
  std::erase_if(h->protocols, [&](const auto &p) { return !std::memcmp(&p.first, &guid, sizeof guid); });
}

void *fake_firmware::config_table(const efi_guid &guid) const {
  for (const auto &e : config_)
    if (!std::memcmp(&e.VendorGuid, &guid, sizeof guid)) return e.VendorTable;
  return nullptr;
}

void fake_firmware::set_config_table(const efi_guid &guid, void *table) {
  std::erase_if(config_, [&](const auto &e) { return !std::memcmp(&e.VendorGuid, &guid, sizeof guid); });
  // A null table therefore just removes the entry. A replaced table moves to the end of the list.
  if (table) config_.push_back({guid, table});
  rebuild_config_array();
}

// The system table's array is rewritten after every change, as firmware
// does; a larger array moves.
void fake_firmware::rebuild_config_array() {
  // The first array has room for 8 entries, and a ninth moves it to one with room for 18. The old
  // array stays in the arena, so an address fetched earlier can still be read but is no longer
  // updated.
  if (config_.size() > config_capacity_ || !config_array_) {
    config_capacity_ = config_.size() < 8 ? 8 : config_.size() * 2;
    config_array_ =
        static_cast<efi_configuration_table *>(runtime_memory(config_capacity_ * sizeof(efi_configuration_table)));
  }
  // Clears the full capacity, so a removed entry does not linger past the new count.
  std::memset(config_array_, 0, config_capacity_ * sizeof(efi_configuration_table));
  for (size_t i = 0; i < config_.size(); i++) config_array_[i] = config_[i];
  st_->ConfigurationTable = config_array_;
  st_->NumberOfTableEntries = config_.size();
  // p32_ is still null when build_tables makes the first call.
  if (p32_) p32_->config_changed();
}

efi_system_table *fake_firmware::handed_system_table() {
  // With 32-bit firmware the cast only fits the declared return type; the address is that of the
  // presentation's own table, so use st_ to read the 64-bit fields.
  return p32_ ? reinterpret_cast<efi_system_table *>(p32_->system_table()) : st_;
}

void *fake_firmware::handed(const efi_guid &guid, void *interface) {
  return p32_ ? p32_->handed(guid, interface) : interface;
}

// ---- loaded image

void fake_firmware::set_load_options(const std::vector<u8> &bytes) {
  if (bytes.size() > options_guard - options_window) throw std::invalid_argument("load options too long");
  // Places the last byte right against the guard page: 10 bytes start at options_guard - 10. The
  // start therefore need not be aligned.
  u64 at = options_guard - bytes.size();
  if (!bytes.empty()) std::memcpy((void *)at, bytes.data(), bytes.size());
  loaded_image_->LoadOptions = bytes.empty() ? nullptr : (void *)at;
  loaded_image_->LoadOptionsSize = (u32)bytes.size();
}

void fake_firmware::set_load_options(const std::u16string &text, bool with_terminator) {
  // The vector is zero-filled, which supplies the terminator. "ab" gives 6 bytes with it and 4
  // without, and LoadOptionsSize counts bytes, not characters.
  std::vector<u8> bytes((text.size() + (with_terminator ? 1 : 0)) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  set_load_options(bytes);
}

// ---- helpers

std::string utf16_to_utf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    u32 c = text[i];
    // Joins a high and a low surrogate: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    // The ++i steps over the low half, so it is not converted a second time.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
    } else if (c >= 0xd800 && c <= 0xdfff) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character stands in
      // for it.
      c = 0xfffd;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // The lead byte carries the top bits and each following byte six more: 0xe9 becomes c3 a9.
      out += (char)(0xc0 | c >> 6);
      out += (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += (char)(0xe0 | c >> 12);
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    } else {
      out += (char)(0xf0 | c >> 18);
      out += (char)(0x80 | ((c >> 12) & 0x3f));
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace boot::host
