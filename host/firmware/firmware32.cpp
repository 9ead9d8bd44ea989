// The simulated firmware's 32-bit presentation: the layouts, the 32-bit
// forms of its tables and interfaces, and the seam that stands for the
// mixed-mode thunk (firmware32.h).
#include "firmware/firmware32.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/mixed_mode_seam.h"
#include "firmware/services.h"

namespace boot::host {

namespace {

using m = member32;
// Lets a caller that sees 32-bit structures use the simulation's 64-bit services. Layouts list
// members in order, place turns a list into offsets for both widths, and present builds or
// refreshes a 32-bit twin of an interface, with a token address in each function slot. A call
// through the seam brings such a token to call, which widens the arguments by the member's
// signature, runs the 64-bit service, narrows the answers and refreshes the twins. The maps
// twins_, interfaces_ and tokens_ tie the two forms together, so an interface must be presented
// before its functions can be called.
member32 F(const char *name, const char *signature = nullptr) { return {m::function, name, signature}; }
member32 P(const char *name) { return {m::pointer, name}; }
// Eight bytes in both layouts, unlike a pointer, which shrinks to four.
member32 Q(const char *name) { return {m::wide, name}; }
member32 W(const char *name) { return {m::word, name}; }
// Keeps the address of the nested layout, which therefore has to outlive this one.
member32 T(const char *name, const layout32 &nested) { return {m::table, name, nullptr, &nested}; }
member32 H() { return {m::header, "Hdr"}; }

// Tables and protocols as the published specifications lay them out; the
// signatures are those of the members the simulation serves.
const layout32 system_table_layout{"SystemTable", {}};  // built by hand: its configuration array is special

const layout32 boot_services_layout{
    "BootServices",
    {H(),
     F("RaiseTPL", "p:n"),
     F("RestoreTPL", "v:n"),
     F("AllocatePages", "s:nnnp"),
     F("FreePages", "s:qn"),
     F("GetMemoryMap", "s:UpUUp"),
     F("AllocatePool", "s:nnP"),
     F("FreePool", "s:p"),
     F("CreateEvent", "s:nnppP"),
     F("SetTimer", "s:nnq"),
     F("WaitForEvent", "s:nAU"),
     F("SignalEvent", "s:n"),
     F("CloseEvent", "s:n"),
     F("CheckEvent", "s:n"),
     F("InstallProtocolInterface"),
     F("ReinstallProtocolInterface"),
     F("UninstallProtocolInterface"),
     F("HandleProtocol", "s:ngI"),
     F("Reserved"),
     F("RegisterProtocolNotify"),
     F("LocateHandle"),
     F("LocateDevicePath", "s:gdP"),
     F("InstallConfigurationTable", "s:gp"),
     F("LoadImage"),
     F("StartImage"),
     F("Exit", "s:nnnp"),
     F("UnloadImage"),
     F("ExitBootServices", "s:nn"),
     F("GetNextMonotonicCount"),
     F("Stall", "s:n"),
     F("SetWatchdogTimer", "s:nqnp"),
     F("ConnectController"),
     F("DisconnectController", "s:nnn"),
     F("OpenProtocol", "s:ngInnn"),
     F("CloseProtocol", "s:ngnn"),
     F("OpenProtocolInformation"),
     F("ProtocolsPerHandle"),
     F("LocateHandleBuffer", "s:ngpUH"),
     F("LocateProtocol", "s:gpI"),
     F("InstallMultipleProtocolInterfaces"),
     F("UninstallMultipleProtocolInterfaces"),
     F("CalculateCrc32"),
     F("CopyMem"),
     F("SetMem"),
     F("CreateEventEx")}};

const layout32 runtime_services_layout{"RuntimeServices",
                                       {H(), F("GetTime"), F("SetTime"), F("GetWakeupTime"), F("SetWakeupTime"),
                                        F("SetVirtualAddressMap"), F("ConvertPointer"), F("GetVariable", "s:pgpUp"),
                                        F("GetNextVariableName", "s:Upp"), F("SetVariable", "s:pgnnp"),
                                        F("GetNextHighMonotonicCount"), F("ResetSystem"), F("UpdateCapsule"),
                                        F("QueryCapsuleCapabilities"), F("QueryVariableInfo")}};

// The q arguments are 64-bit addresses, sizes and attributes even on 32-bit firmware and take two
// slots each, so "s:qqq" uses six.
const layout32 dxe_services_layout{
    "DxeServices",
    {H(), F("AddMemorySpace"), F("AllocateMemorySpace"), F("FreeMemorySpace"), F("RemoveMemorySpace"),
     F("GetMemorySpaceDescriptor", "s:qD"), F("SetMemorySpaceAttributes", "s:qqq"), F("GetMemorySpaceMap"),
     F("AddIoSpace"), F("AllocateIoSpace"), F("FreeIoSpace"), F("RemoveIoSpace"), F("GetIoSpaceDescriptor"),
     F("GetIoSpaceMap"), F("Dispatch"), F("Schedule"), F("Trust"), F("ProcessFirmwareVolume"),
     F("SetMemorySpaceCapabilities")}};

const layout32 text_input_layout{"ConIn", {F("Reset", "s:sn"), F("ReadKeyStroke", "s:sp"), P("WaitForKey")}};

// Mode is a plain pointer because the structure behind it holds 32-bit integers and a boolean,
// alike in both layouts.
const layout32 text_output_layout{"ConOut",
                                  {F("Reset", "s:sn"), F("OutputString", "s:sp"), F("TestString", "s:sp"),
                                   F("QueryMode", "s:snUU"), F("SetMode", "s:sn"), F("SetAttribute", "s:sn"),
                                   F("ClearScreen", "s:s"), F("SetCursorPosition", "s:snn"),
                                   F("EnableCursor", "s:sn"), P("Mode")}};

// SystemTable is nested so that the image finds the 32-bit system table here; present recognises
// the 64-bit one by its address.
const layout32 loaded_image_layout{"LoadedImage",
                                   {W("Revision"), P("ParentHandle"), T("SystemTable", system_table_layout),
                                    P("DeviceHandle"), P("FilePath"), P("Reserved"), W("LoadOptionsSize"),
                                    P("LoadOptions"), P("ImageBase"), Q("ImageSize"), W("ImageCodeType"),
                                    W("ImageDataType"), F("Unload", "s:n")}};

// Mem, Io and Pci are pairs of functions embedded in the interface, not pointers to tables, so
// they are listed flat. The 18 functions take 72 bytes, which puts RomSize at 72 and RomImage at
// 80.
const layout32 pci_io_layout{"PciIo",
                             {F("PollMem"), F("PollIo"), F("Mem.Read"), F("Mem.Write"), F("Io.Read"), F("Io.Write"),
                              F("Pci.Read", "s:snnnp"), F("Pci.Write", "s:snnnp"), F("CopyMem"), F("Map"),
                              F("Unmap"), F("AllocateBuffer"), F("FreeBuffer"), F("Flush"),
                              F("GetLocation", "s:sUUUU"), F("Attributes"), F("GetBarAttributes"),
                              F("SetBarAttributes"), Q("RomSize"), P("RomImage")}};

const layout32 memory_attribute_layout{
    "MemoryAttribute",
    {F("GetMemoryAttributes", "s:sqqp"), F("SetMemoryAttributes", "s:sqqq"), F("ClearMemoryAttributes", "s:sqqq")}};

const layout32 memory_acceptance_layout{"MemoryAcceptance", {F("Invoke", "s:s")}};

const layout32 load_file2_layout{"LoadFile2", {F("LoadFile", "s:spnUp")}};

// These functions take no interface pointer and return a pointer rather than a status, hence
// "p:p".
const layout32 device_path_from_text_layout{
    "DevicePathFromText", {F("ConvertTextToDeviceNode", "p:p"), F("ConvertTextToDevicePath", "p:p")}};

const layout32 simple_file_system_layout{"SimpleFileSystem", {Q("Revision"), F("OpenVolume", "s:sF")}};

// Open takes 1 + 1 + 1 + 2 + 2 = 7 slots, since mode and attributes are 64-bit.
const layout32 file_layout{"File",
                           {Q("Revision"), F("Open", "s:sFpqq"), F("Close", "s:s"), F("Delete", "s:s"),
                            F("Read", "s:sUp"), F("Write", "s:sUp"), F("GetPosition", "s:sp"),
                            F("SetPosition", "s:sq"), F("GetInfo", "s:sgUp"), F("SetInfo", "s:sgnp"),
                            F("Flush", "s:s")}};

const layout32 rng_layout{"Rng", {F("GetInfo", "s:sUp"), F("GetRNG", "s:sgnp")}};

// HashLogExtendEvent fills all eight slots: the interface, three 64-bit values of two slots each,
// and the event. GetEventLog's addresses are 64-bit in either layout, so the caller's pointers
// pass straight through as p.
const layout32 tcg2_layout{"Tcg2",
                           {F("GetCapability", "s:sp"), F("GetEventLog", "s:snppp"),
                            F("HashLogExtendEvent", "s:sqqqp"), F("SubmitCommand", "s:snpnp"),
                            F("GetActivePcrBanks", "s:sp"), F("SetActivePcrBanks", "s:sn"),
                            F("GetResultOfSetActivePcrBanks", "s:spp")}};

const layout32 cc_measurement_layout{"CcMeasurement",
                                     {F("GetCapability", "s:sp"), F("GetEventLog", "s:snppp"),
                                      F("HashLogExtendEvent", "s:sqqqp"), F("MapPcrToMrIndex", "s:snp")}};

// The two sizes are as wide as a pointer, so they are listed as pointers. In 32 bits
// FrameBufferBase lies at 16 and FrameBufferSize at 24; in 64 bits they lie at 24 and 32.
const layout32 graphics_mode_layout{"GraphicsOutput.Mode",
                                    {W("MaxMode"), W("Mode"), P("Info"), P("SizeOfInfo"), Q("FrameBufferBase"),
                                     P("FrameBufferSize")}};

const layout32 graphics_output_layout{
    "GraphicsOutput",
    {F("QueryMode", "s:snUP"), F("SetMode", "s:sn"), F("Blt"), T("Mode", graphics_mode_layout)}};

const layout32 edid_layout{"Edid", {W("SizeOfEdid"), P("Edid")}};

// The two version numbers are single bytes side by side, copied together as one word.
const layout32 smbios_layout{"Smbios",
                             {F("Add"), F("UpdateString"), F("Remove"), F("GetNext", "s:sppPP"),
                              W("MajorVersion, MinorVersion")}};

const layout32 apple_properties_layout{
    "AppleProperties", {P("version"), F("get"), F("set"), F("remove"), F("get_all", "s:spp")}};

// Data alike in both layouts: the pointer is handed out as it is.
const layout32 same_layout{"", {}};

// Holds references so that find returns the address of the named layout; present recognises
// same_layout by that address, and a copy would not match.
struct by_guid {
  const efi_guid &guid;
  const layout32 &layout;
};

const by_guid protocols[] = {
    {loaded_image_protocol_guid, loaded_image_layout},
    {device_path_protocol_guid, same_layout},
    {device_path_from_text_protocol_guid, device_path_from_text_layout},
    {simple_text_input_protocol_guid, text_input_layout},
    {simple_text_output_protocol_guid, text_output_layout},
    {simple_file_system_protocol_guid, simple_file_system_layout},
    {load_file2_protocol_guid, load_file2_layout},
    {pci_io_protocol_guid, pci_io_layout},
    {graphics_output_protocol_guid, graphics_output_layout},
    {edid_discovered_protocol_guid, edid_layout},
    {edid_active_protocol_guid, edid_layout},
    {rng_protocol_guid, rng_layout},
    {tcg2_protocol_guid, tcg2_layout},
    {cc_measurement_protocol_guid, cc_measurement_layout},
    {memory_attribute_protocol_guid, memory_attribute_layout},
    {memory_acceptance_protocol_guid, memory_acceptance_layout},
    {smbios_protocol_guid, smbios_layout},
    {apple_properties_protocol_guid, apple_properties_layout},
};

// Configuration tables not listed here go out with their address narrowed and their contents as
// they are.
const by_guid tables[] = {
    {dxe_services_table_guid, dxe_services_layout},
};

const layout32 *find(const efi_guid &guid, const by_guid *list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!std::memcmp(&list[i].guid, &guid, sizeof guid)) return &list[i].layout;
  return nullptr;
}

// Where each member lies in the two layouts.
struct placed {
  u64 at64, at32;
};

// a must be a power of two: align(36, 8) is 43 with the low three bits cleared, 40.
u64 align(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// Walks both layouts at once, padding each member to its natural alignment. In LoadedImage the
// nine members before ImageSize end at 36 in 32 bits, so ImageSize moves to 40; in 64 bits it lies
// at 72. The total is rounded up to 8.
std::vector<placed> place(const layout32 &l, u64 *size32) {
  std::vector<placed> out;
  u64 o64 = 0, o32 = 0;
  for (const member32 &m : l.members) {
    u64 bytes64 = 8, bytes32 = 4;
    if (m.kind == member32::header) bytes64 = bytes32 = sizeof(efi_table_header);
    if (m.kind == member32::wide) bytes64 = bytes32 = 8;
    if (m.kind == member32::word) bytes64 = bytes32 = 4;
    // Caps alignment at 8, since a table header is longer than that but needs no more than its
    // 64-bit signature does.
    o64 = align(o64, bytes64 < 8 ? bytes64 : 8);
    o32 = align(o32, bytes32 < 8 ? bytes32 : 8);
    out.push_back({o64, o32});
    o64 += bytes64;
    o32 += bytes32;
  }
  *size32 = align(o32, 8);
  return out;
}

// Moves the error bit from bit 63 to bit 31 and keeps the code: 0x8000000000000003 becomes
// 0x80000003. Plain truncation would turn an error into a warning.
constexpr u32 narrow_status(efi_status s) { return (u32)s | (u32)(s >> 32); }
constexpr u64 untouched = 0xa5a5a5a5a5a5a5a5;  // an out-value the service did not write

}  // namespace

const layout32 *protocol_layout32(const efi_guid &guid) { return find(guid, protocols, std::size(protocols)); }
const layout32 *table_layout32(const efi_guid &guid) { return find(guid, tables, std::size(tables)); }

presentation32::presentation32(fake_firmware &fw) : fw_(fw) {
  // Captures nothing and looks up the live firmware on each call, so it works while that firmware
  // holds this presentation.
  thirty_two_bit_firmware = [](u32 function, const u64 (&slots)[8]) {
    return fake_firmware::current().presentation()->call(function, slots);
  };
  efi_system_table *st = fw.st_;
  // Allocated before anything is presented, because present answers with this address whenever it
  // meets the 64-bit system table. It lies in runtime memory like its 64-bit counterpart.
  st32_ = static_cast<efi_system_table_32 *>(fw_.runtime_memory(sizeof(efi_system_table_32)));
  st32_->Hdr = st->Hdr;
  st32_->Hdr.HeaderSize = sizeof(efi_system_table_32);
  st32_->FirmwareVendor = narrow((u64)st->FirmwareVendor, "the vendor string");
  st32_->FirmwareRevision = st->FirmwareRevision;
  st32_->ConsoleInHandle = narrow((u64)st->ConsoleInHandle, "a handle");
  st32_->ConIn = present(text_input_layout, st->ConIn);
  st32_->ConsoleOutHandle = narrow((u64)st->ConsoleOutHandle, "a handle");
  st32_->ConOut = present(text_output_layout, st->ConOut);
  st32_->StandardErrorHandle = narrow((u64)st->StandardErrorHandle, "a handle");
  st32_->StdErr = present(text_output_layout, st->StdErr);
  st32_->RuntimeServices = present(runtime_services_layout, st->RuntimeServices);
  st32_->BootServices = present(boot_services_layout, st->BootServices);
  config_changed();
}

presentation32::~presentation32() { thirty_two_bit_firmware = nullptr; }

// Reports a value that does not fit but still returns its low half, so the test runs on and finds
// the problem in the list: 0x100001000 becomes 0x1000.
u32 presentation32::narrow(u64 value, const std::string &what) {
  if (value > 0xffffffff) fw_.problem(what + " at " + hex(value) + " lies beyond what 32-bit firmware can name");
  return (u32)value;
}

// Returns the 32-bit address of an interface, 0 for null. The first call builds the twin; later
// calls rewrite its data members in place, so an address the image already holds stays good and
// shows current values.
u32 presentation32::present(const layout32 &layout, const void *interface) {
  u64 iface = (u64)interface;
  if (!iface) return 0;
  if (iface == (u64)fw_.st_) return (u32)(u64)st32_;
  if (&layout == &same_layout) return narrow(iface, "an interface");
  u64 size32;
  std::vector<placed> at = place(layout, &size32);
  auto it = twins_.find(iface);
  if (it == twins_.end()) {
    u64 address = (u64)fw_.firmware_memory(size32, 8);
    it = twins_.emplace(iface, twin{&layout, address}).first;
    // The way back: call uses it to turn the interface pointer the image passes into the 64-bit
    // one.
    interfaces_[address] = iface;
    for (size_t i = 0; i < layout.members.size(); i++) {
      if (layout.members[i].kind != member32::function) continue;
      // Each function slot gets a block of its own, so the block's address identifies both the
      // interface and the member.
      u64 t = (u64)fw_.firmware_memory(16, 16);
      std::memset((void *)t, 0xcc, 16);  // nothing runs here: the seam serves the call
      // Records where the 64-bit function pointer lies rather than its value, so a service
      // replaced later in the 64-bit table is the one that gets called.
      tokens_[(u32)t] = {&layout, &layout.members[i], iface, at[i].at64};
      std::memcpy((u8 *)address + at[i].at32, &t, 4);
    }
  }
  u8 *out = (u8 *)it->second.address;
  const u8 *in = (const u8 *)iface;
  for (size_t i = 0; i < layout.members.size(); i++) {
    const member32 &m = layout.members[i];
    u8 *to = out + at[i].at32;
    const u8 *from = in + at[i].at64;
    u64 v;
    std::memcpy(&v, from, 8);
    u32 word;
    switch (m.kind) {
      case member32::function:
        // The token was written when the twin was made and must not change.
        break;
      case member32::header: {
        efi_table_header h;
        std::memcpy(&h, from, sizeof h);
        // The header's other fields are copied, but its size has to describe the 32-bit table.
        h.HeaderSize = (u32)size32;
        std::memcpy(to, &h, sizeof h);
        break;
      }
      case member32::wide:
        std::memcpy(to, from, 8);
        break;
      case member32::word:
        std::memcpy(to, from, 4);
        break;
      case member32::pointer:
        word = narrow(v, std::string(layout.name) + "." + m.name);
        std::memcpy(to, &word, 4);
        break;
      case member32::table:
        // Gives the nested table's twin and refreshes that as well.
        word = present(*m.nested, (const void *)v);
        std::memcpy(to, &word, 4);
        break;
    }
  }
  return (u32)it->second.address;
}

void *presentation32::handed(const efi_guid &guid, void *interface) {
  const layout32 *layout = protocol_layout32(guid);
  if (!layout) layout = table_layout32(guid);
  // An interface with no known layout goes out unchanged, without a check that it fits in 32 bits.
  if (!layout) return interface;
  return (void *)(u64)present(*layout, interface);
}

// The 32-bit array: 20-byte entries, each a GUID and a 4-byte pointer.
void presentation32::config_changed() {
  const auto &entries = fw_.config_;
  // Starts with room for 8 entries and doubles when outgrown: a ninth entry gives room for 18. The
  // array may move, so the system table's pointer is set again below.
  if (entries.size() > config_capacity_ || !config_) {
    config_capacity_ = entries.size() < 8 ? 8 : entries.size() * 2;
    config_ = static_cast<efi_configuration_table_32 *>(
        fw_.runtime_memory(config_capacity_ * sizeof(efi_configuration_table_32)));
  }
  // Clears the entries past the current count, so a removed table leaves nothing behind.
  std::memset(config_, 0, config_capacity_ * sizeof(efi_configuration_table_32));
  for (size_t i = 0; i < entries.size(); i++) {
    config_[i].VendorGuid = entries[i].VendorGuid;
    const layout32 *layout = table_layout32(entries[i].VendorGuid);
    config_[i].VendorTable = layout ? present(*layout, entries[i].VendorTable)
                                    : narrow((u64)entries[i].VendorTable, "a configuration table");
  }
  st32_->NumberOfTableEntries = (u32)entries.size();
  st32_->ConfigurationTable = (u32)(u64)config_;
}

// Serves one mixed-mode call: finds the member by its token, builds 64-bit arguments, runs the
// service and writes the answers back in 32-bit form. Mistakes by the image are noted as problems;
// a signature this function cannot carry throws, because the layout tables are then at fault.
u32 presentation32::call(u32 function, const u64 (&slots)[8]) {
  auto it = tokens_.find(function);
  if (it == tokens_.end()) {
    fw_.problem("mixed-mode call to " + hex(function) + ", which is no member the firmware handed out");
    return narrow_status(EFI_UNSUPPORTED);
  }
  const token &t = it->second;
  std::string name = std::string(t.layout->name) + "." + t.member->name;
  const char *signature = t.member->signature;
  void *service;
  std::memcpy(&service, (const void *)(t.interface + t.offset), sizeof service);
  if (!signature || !service) {
    fw_.problem("call to " + name + ", which the simulation does not serve on 32-bit firmware");
    return narrow_status(EFI_UNSUPPORTED);
  }

  // The 64-bit arguments, and what goes back through the out-arguments.
  struct out_value {
    char kind;
    u64 where;
    u64 *value;
    const efi_guid *guid;
  };
  // The service writes its 64-bit answers into values, not into the caller's 4-byte variables,
  // where they would overwrite the four bytes behind. There is one events vector and one
  // descriptor, so a signature may hold at most one A and one D.
  u64 args[8] = {}, values[8];
  std::vector<u64> events;
  efi_gcd_memory_space_descriptor descriptor{};
  std::vector<out_value> outs;
  unsigned n = 0, slot = 0;
  const efi_guid *guid = nullptr;
  u64 count = 0, *count_value = nullptr;
  auto take = [&]() -> u64 {
    if (slot == 8) throw std::logic_error(name + ": its signature takes more than eight slots");
    return slots[slot++];
  };
  auto fits = [&](u64 v, unsigned at) {
    if (v > 0xffffffff)
      fw_.problem(name + ": argument slot " + std::to_string(at + 1) + " carries " + hex(v) + ", more than 32 bits");
    return (u32)v;
  };
  // Skips the result letter and the colon. n counts arguments and slot counts slots, which part
  // ways at a q: FreePages "s:qn" with slots 0x1000, 1, 2 gives the arguments 0x100001000 and 2.
  for (const char *a = signature + 2; *a; a++, n++) {
    unsigned at = slot;
    u64 v = take();
    values[n] = untouched;
    switch (*a) {
      case 'n':
        // Remembered as the length of an array that a later A may name.
        args[n] = count = fits(v, at);
        break;
      case 'q':
        args[n] = fits(v, at);
        // The low half comes first, the high half in the next slot.
        args[n] |= (u64)fits(take(), at + 1) << 32;
        break;
      case 'g':
        guid = (const efi_guid *)v;
        args[n] = v;
        break;
      case 'p':
        args[n] = v;
        break;
      case 's': {
        auto found = interfaces_.find(v);
        if (found == interfaces_.end()) fw_.problem(name + ": " + hex(v) + " is no interface the firmware handed out");
        // An unknown pointer is passed on as it came, after the report.
        args[n] = found == interfaces_.end() ? v : found->second;
        break;
      }
      case 'U':
        // Reads the caller's 4 bytes into a zeroed 8-byte value, as the service reads and writes a
        // full 64-bit one. A null pointer stays null so that the service can refuse it.
        values[n] = 0;
        if (v) std::memcpy(&values[n], (const void *)v, 4);
        count_value = &values[n];
        args[n] = v ? (u64)&values[n] : 0;
        outs.push_back({'U', v, &values[n], nullptr});
        break;
      case 'd':
        if (v) std::memcpy(&values[n], (const void *)v, 8);
        args[n] = v ? (u64)&values[n] : 0;
        outs.push_back({'d', v, &values[n], nullptr});
        break;
      case 'A':
        // The caller's event handles are 4 bytes each and the service expects 8, so they are
        // widened into a list of their own.
        for (u64 i = 0; v && i < count; i++) events.push_back(((const u32 *)v)[i]);
        args[n] = v ? (u64)events.data() : 0;
        break;
      case 'D':
        args[n] = v ? (u64)&descriptor : 0;
        outs.push_back({'D', v, nullptr, nullptr});
        break;
      default:  // P, I, F, H
        args[n] = v ? (u64)&values[n] : 0;
        outs.push_back({*a, v, &values[n], guid});
        break;
    }
  }

  using a = u64;
  efi_status status = 0;
  // Each case calls with the exact number of arguments in the firmware's convention. A service
  // that throws, as Exit does, leaves from here with nothing written back.
  switch (n) {
    case 1: status = ((efi_status(EFI_ABI *)(a))service)(args[0]); break;
    case 2: status = ((efi_status(EFI_ABI *)(a, a))service)(args[0], args[1]); break;
    case 3: status = ((efi_status(EFI_ABI *)(a, a, a))service)(args[0], args[1], args[2]); break;
    case 4: status = ((efi_status(EFI_ABI *)(a, a, a, a))service)(args[0], args[1], args[2], args[3]); break;
    case 5:
      status = ((efi_status(EFI_ABI *)(a, a, a, a, a))service)(args[0], args[1], args[2], args[3], args[4]);
      break;
    case 6:
      status = ((efi_status(EFI_ABI *)(a, a, a, a, a, a))service)(args[0], args[1], args[2], args[3], args[4],
                                                                  args[5]);
      break;
    default:
      throw std::logic_error(name + ": no call of " + std::to_string(n) + " arguments");
  }

  for (const out_value &o : outs) {
    if (!o.where) continue;
    u64 v = o.value ? *o.value : 0;
    u32 word;
    switch (o.kind) {
      case 'U':
      case 'P':
      case 'd':
        // The service wrote nothing, so the caller's variable keeps its value. A U starts from the
        // caller's own number and is written back even on failure, which is how the size needed
        // arrives with EFI_BUFFER_TOO_SMALL.
        if (v == untouched) continue;
        word = o.kind == 'd' ? (u32)v : narrow(v, name + "'s answer");
        break;
      case 'I':
      case 'F': {
        if (v == untouched) continue;
        // An F is a file whatever the call, as these calls carry no GUID. Otherwise the GUID picks
        // the layout, and an interface without one is reported and merely narrowed.
        const layout32 *layout = o.kind == 'F' ? &file_layout : o.guid ? protocol_layout32(*o.guid) : nullptr;
        if (!layout && v) fw_.problem(name + ": the simulation has no 32-bit layout of the protocol it hands out");
        word = layout ? present(*layout, (const void *)v) : narrow(v, "an interface");
        break;
      }
      case 'H':
        if (v == untouched) continue;
        // Packs the array in place from 8-byte to 4-byte handles. Entry i is read at 8i and
        // written at 4i, never beyond what has been read: entry 1 moves from 8 to 4. The array
        // keeps its address, so the image can free it as usual.
        for (u64 i = 0; v && count_value && i < *count_value; i++) {
          u32 handle = narrow(((const u64 *)v)[i], "a handle");
          std::memcpy((u8 *)v + 4 * i, &handle, 4);
        }
        word = narrow(v, "the handle array");
        break;
      case 'D': {
        // A failed call leaves the caller's descriptor alone. On success the whole structure is
        // written here, so the 4-byte store below is skipped.
        if (efi_error(status)) continue;
        efi_gcd_memory_space_descriptor_32 d32{descriptor.BaseAddress, descriptor.Length, descriptor.Capabilities,
                                               descriptor.Attributes, descriptor.GcdMemoryType,
                                               narrow((u64)descriptor.ImageHandle, "a handle"),
                                               narrow((u64)descriptor.DeviceHandle, "a handle")};
        std::memcpy((void *)o.where, &d32, sizeof d32);
        continue;
      }
      default:
        continue;
    }
    std::memcpy((void *)o.where, &word, 4);
  }

  // Firmware changes its structures in place (a mode set, a new size):
  // their 32-bit forms follow.
  for (auto &[interface, t] : twins_) present(*t.layout, (const void *)interface);

  // A pointer result must fit in 32 bits or is reported. A void service leaves no meaningful
  // result, so 0 is returned. Statuses are folded so that the error bit survives.
  switch (signature[0]) {
    case 'p':
      return narrow(status, name + "'s answer");
    case 'v':
      return 0;
    default:
      return narrow_status(status);
  }
}

}  // namespace boot::host
