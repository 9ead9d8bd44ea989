// UEFI records as the stub and the simulated firmware of the host tests see
// them: tables, protocols, memory descriptors and status codes, at the
// offsets the UEFI and PI specifications publish.
//
// The 64-bit layouts hold typed function pointers with the firmware's calling
// convention, so 64-bit firmware is called directly. The `_32` layouts are
// the same records as 32-bit firmware lays them out (every pointer and UINTN
// four bytes, 64-bit fields still eight-byte aligned); the stub reads them
// field by field through the call layer when the firmware is 32-bit.
#pragma once
#include "boot/types.h"

// The firmware's calling convention on x86-64.
#define EFI_ABI __attribute__((ms_abi))

namespace boot {

using efi_status = u64;
using efi_handle = void *;
using efi_event = void *;
using efi_physical_address = u64;
using efi_char16 = char16_t;

// ---------------------------------------------------------------- status

constexpr efi_status EFI_ERROR_BIT = 1ull << 63;
// Tests bit 63 alone, so a warning (nonzero with that bit clear) does not count as an error. The
// test assumes the 64-bit form: a 32-bit firmware status has its error flag at bit 31, and
// 0x80000005 passed here unwidened would read as no error.
constexpr bool efi_error(efi_status s) { return s & EFI_ERROR_BIT; }

// A comparison with this value is stricter than efi_error: a warning code is unequal to it and yet
// is not an error. Pick the test by whether a warning may pass.
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// In the calls that take a size by pointer, such as GetMemoryMap, GetVariable, LocateHandle and
// the file protocol's GetInfo, this is the ordinary answer to a first, too small buffer. The
// needed byte count is then in the size argument, and the call is repeated with a larger buffer.
constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr efi_status EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr efi_status EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr efi_status EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr efi_status EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr efi_status EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
// The numbers come from the specification and are not consecutive here: the list steps from 21 to
// 26, then from 28 to 31 and on to 33. A table indexed by the low bits would need room for the
// gaps.
constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr efi_status EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr efi_status EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
constexpr efi_status EFI_END_OF_FILE = EFI_ERROR_BIT | 31;
constexpr efi_status EFI_COMPROMISED_DATA = EFI_ERROR_BIT | 33;

// ---------------------------------------------------------------- GUID

// The 16 bytes as they lie in memory: the first three fields little-endian,
// then eight bytes in order. Built from the textual form's fields.
struct efi_guid {
  // Bytes rather than integer fields give the GUID an alignment of one, so it can be read at any
  // address and adds no alignment to a record that holds it. There is no padding either, so two
  // GUIDs are equal exactly when their 16 bytes are.
  u8 b[16];
};
static_assert(sizeof(efi_guid) == 16);

// Shifts out each field's low byte first, whatever the byte order of the compiling machine. For
// 0x5b1b31a1, 0x9562, 0x11d2 the array begins a1 31 1b 5b, 62 95, d2 11, and d0 to d7 follow
// unchanged. The casts are required, since narrowing a parameter inside braces is an error.
constexpr efi_guid make_efi_guid(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7) {
  return {{(u8)a, (u8)(a >> 8), (u8)(a >> 16), (u8)(a >> 24), (u8)b, (u8)(b >> 8), (u8)c, (u8)(c >> 8), d0, d1, d2,
           d3, d4, d5, d6, d7}};
}

// The lookup calls hand an interface back through an untyped pointer, so nothing but the GUID
// decides which record lies behind it. This one goes with efi_loaded_image_protocol; a GUID paired
// with the wrong struct still compiles and then calls through the wrong slots.
constexpr efi_guid loaded_image_protocol_guid =
    make_efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid device_path_protocol_guid =
    make_efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid device_path_from_text_protocol_guid =
    make_efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
constexpr efi_guid simple_text_input_protocol_guid =
    make_efi_guid(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Differs from the text input GUID in the last digit of the first field alone (c2 against c1), so
// a mix-up is easy to miss when reading.
constexpr efi_guid simple_text_output_protocol_guid =
    make_efi_guid(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid simple_file_system_protocol_guid =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Not a protocol: it is the `type` argument of efi_file_protocol::GetInfo and selects
// efi_file_info as the format of the returned buffer. It differs from the device path GUID by one
// digit, 92 against 91.
constexpr efi_guid file_info_guid =
    make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid load_file2_protocol_guid =
    make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr efi_guid pci_io_protocol_guid =
    make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
constexpr efi_guid graphics_output_protocol_guid =
    make_efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
// This GUID and the active one below share the efi_edid_protocol layout. The discovered data is
// what the display itself supplied, while the active data may be an override, so the two can
// differ for the same output.
constexpr efi_guid edid_discovered_protocol_guid =
    make_efi_guid(0x1c0c34f6, 0xd380, 0x41fa, 0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa);
constexpr efi_guid edid_active_protocol_guid =
    make_efi_guid(0xbd8c1056, 0x9f36, 0x44ec, 0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86);
constexpr efi_guid rng_protocol_guid =
    make_efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr efi_guid tcg2_protocol_guid =
    make_efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr efi_guid cc_measurement_protocol_guid =
    make_efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
constexpr efi_guid memory_attribute_protocol_guid =
    make_efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
// A vendor namespace for variables, passed as the `vendor` argument of GetVariable and
// SetVariable. It names the variables the UEFI specification defines, such as SecureBoot, and no
// handle carries it as a protocol.
constexpr efi_guid global_variable_guid =
    make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// Found by walking the system table's ConfigurationTable rather than by a protocol lookup; the
// matching VendorTable points at an efi_dxe_services record.
constexpr efi_guid dxe_services_table_guid =
    make_efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
constexpr efi_guid smbios_table_guid =
    make_efi_guid(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// Names the entry point of the 64-bit SMBIOS 3 format, whose layout differs from the one behind
// smbios_table_guid. Firmware may publish both, so the GUID that matched decides how the table is
// parsed.
constexpr efi_guid smbios3_table_guid =
    make_efi_guid(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94);
// Leads to the root pointer of ACPI 2.0 and later, which can hold a 64-bit table address.
// ACPI_TABLE_GUID leads to the 1.0 form with a 32-bit address, so where both are present this one
// is the better choice.
constexpr efi_guid ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
// One digit away from smbios_table_guid: the first field ends in 30 here and in 31 there.
constexpr efi_guid ACPI_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// The firmware's memory-acceptance protocol: an outside party's, by its GUID.
constexpr efi_guid memory_acceptance_protocol_guid =
    make_efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);
// This configuration table holds the events measured after the first GetEventLog call. A reader
// that wants the complete log needs both, and must allow for events that appear in each.
constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
// Passed as the `algorithm` argument of efi_rng_protocol::GetRNG to ask for raw entropy. With a
// null algorithm the firmware picks its default generator instead.
constexpr efi_guid EFI_RNG_ALGORITHM_RAW =
    make_efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
// The TCG memory-overwrite request variable's vendor.
constexpr efi_guid memory_overwrite_request_guid =
    make_efi_guid(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29);
// The vendor of the Secure Boot state variable a boot loader before us may leave.
constexpr efi_guid mok_state_variable_guid =
    make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
// The system's own configuration tables for the kernel.
constexpr efi_guid TAVIK_EFI_INITRD_MEDIA_GUID =
    make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
// The kernel finds a configuration table by comparing all 16 bytes, so this value and the three
// after it are part of the contract with it. If a digit changes on one side only, the table is
// silently not found.
constexpr efi_guid boot_seed_table_guid =
    make_efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
constexpr efi_guid event_log_table_guid =
    make_efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
constexpr efi_guid unaccepted_bitmap_table_guid =
    make_efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
constexpr efi_guid boot_memory_map_table_guid =
    make_efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);

// ---------------------------------------------------------------- memory

enum : u32 {
  // The enumeration is unscoped with a u32 base, so its values compare directly with a
  // descriptor's Type and pass unchanged as the memory type of AllocatePages and AllocatePool.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot services code and data belong to the firmware until ExitBootServices succeeds; from then
  // on the operating system may reuse both as ordinary memory.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // Runtime code and data stay in use after ExitBootServices, because the runtime services run
  // from them. They must not be handed out as free memory.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  // Holds ACPI tables and may be reused once the operating system has finished with them. The NVS
  // type below differs: the firmware goes on using it, so it has to be preserved.
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // Memory a confidential guest has been assigned but has not yet accepted. It must be accepted
  // before its first access, so it cannot be treated like EfiConventionalMemory.
  EfiUnacceptedMemoryType = 15,
  // A bound rather than a type. Firmware and loaders may report vendor types far above it, in the
  // range from 0x70000000, so a table indexed by Type needs a range check first.
  EfiMaxMemoryType = 16,
};

// The choice decides how AllocatePages reads `*memory` on entry: ignored for any pages, the
// highest address the block may reach for a maximum, and the exact start for a fixed address. On
// success the block's start is written back there.
enum : u32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

// UEFI counts memory in 4 KiB pages whatever page size the processor uses. This constant and the
// shift below describe the same size (1 << 12 is 4096) and have to change together.
constexpr u64 EFI_PAGE_SIZE = 4096;
constexpr u32 EFI_PAGE_SHIFT = 12;

// In a memory map these caching bits say what a range is capable of, not how it is mapped now. One
// descriptor can therefore carry UC, WC, WT and WB at once.
constexpr u64 EFI_MEMORY_UC = 1ull << 0;
constexpr u64 EFI_MEMORY_WC = 1ull << 1;
constexpr u64 EFI_MEMORY_WT = 1ull << 2;
constexpr u64 EFI_MEMORY_WB = 1ull << 3;
constexpr u64 EFI_MEMORY_UCE = 1ull << 4;
constexpr u64 EFI_MEMORY_WP = 1ull << 12;
// Read-protect, execute-protect and read-only (bits 13, 14 and 17) are the access bits that
// efi_memory_attribute_protocol works on. Each one takes a right away, so a range with none of
// them set is readable, writable and executable.
constexpr u64 EFI_MEMORY_RP = 1ull << 13;
constexpr u64 EFI_MEMORY_XP = 1ull << 14;
constexpr u64 EFI_MEMORY_NV = 1ull << 15;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
constexpr u64 EFI_MEMORY_RO = 1ull << 17;
constexpr u64 EFI_MEMORY_SP = 1ull << 18;
constexpr u64 EFI_MEMORY_CPU_CRYPTO = 1ull << 19;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 1ull << 20;
// Marks a range the operating system must keep mapped for the runtime services. It is independent
// of Type: memory-mapped I/O that the firmware needs later can carry it too.
constexpr u64 EFI_MEMORY_RUNTIME = 1ull << 63;

// The descriptor's fields; firmware reports a stride (descriptor size) that
// may exceed them, so a map is walked by the stride, never by sizeof.
struct efi_memory_descriptor {
  // Type is four bytes and the next field needs eight-byte alignment. Naming the gap as Pad keeps
  // PhysicalStart at offset 8 with no hidden padding.
  u32 Type;
  u32 Pad;
  efi_physical_address PhysicalStart;
  u64 VirtualStart;
  // Counted in pages of EFI_PAGE_SIZE, not in bytes. Use efi_range_bytes for the conversion, since
  // a plain multiplication can overflow for a very large count.
  u64 NumberOfPages;
  u64 Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, VirtualStart) == 16);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);
constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// The bytes of `pages` pages from `start`, cut short where they would pass
// the last whole page of the address space: a descriptor's range never
// wraps, and its end is always representable.
constexpr u64 EFI_ADDRESS_END = 0xfffffffffffff000;
// The result is the smaller of the requested size and the room left. Two pages from 0x1000 give
// 0x2000 bytes. Five pages from 0xffffffffffffe000 leave room for 0x1000, so that is returned.
// Zero pages give zero.
constexpr u64 efi_range_bytes(u64 start, u64 pages) {
  // Keeps the subtraction below from wrapping. A start of 0xfffffffffffff800 would otherwise make
  // `room` almost the whole address space.
  if (start >= EFI_ADDRESS_END) return 0;
  u64 room = EFI_ADDRESS_END - start;
  // The comparison is made in pages because the product may not fit: 2^52 pages times 4096 is
  // 2^64, which wraps to zero. Once `pages` is no more than room / EFI_PAGE_SIZE, the
  // multiplication cannot overflow.
  return pages > room / EFI_PAGE_SIZE ? room : pages * EFI_PAGE_SIZE;
}

// One memory map with its firmware bookkeeping, in one block of pool
// memory. Installed under boot_memory_map_table_guid it is the table in
// which the kernel finds the final map, so its layout is fixed.
struct memmap_record {
  u64 map_bytes;        // bytes of descriptors GetMemoryMap wrote
  // Entry i starts at descriptors + i * descriptor_size, and there are map_bytes / descriptor_size
  // entries. With 4800 bytes and a stride of 48 that is 100 entries, although the descriptor
  // struct itself is 40 bytes.
  u64 descriptor_size;  // the stride; may exceed the descriptor's fields
  u32 descriptor_version;
  u32 pad;
  // ExitBootServices accepts the key of the current map only. An allocation or free after
  // GetMemoryMap can change the map and make this key stale, and then the map has to be fetched
  // again.
  u64 map_key;
  // Capacity counted from `descriptors`, so the 0x28 bytes of this head come on top in the
  // allocation. It is separate from map_bytes, which says how much of that room is filled.
  u64 buffer_bytes;  // bytes available for descriptors
  u8 descriptors[];
};
// The fields are of fixed width with no pointers among them, so the record has the same layout
// whether the firmware is 32-bit or 64-bit and needs no `_32` twin.
static_assert(offsetof(memmap_record, descriptor_size) == 0x08);
static_assert(offsetof(memmap_record, descriptor_version) == 0x10);
static_assert(offsetof(memmap_record, map_key) == 0x18);
static_assert(offsetof(memmap_record, buffer_bytes) == 0x20);
static_assert(offsetof(memmap_record, descriptors) == 0x28);

// ---------------------------------------------------------------- tables

struct efi_table_header {
  // Every service table here begins with this head. Its fields have fixed widths, so it takes 24
  // bytes on both firmware sizes, and for that reason the slots of the 32-bit and 64-bit tables
  // both start at 0x18.
  u64 Signature;
  u32 Revision;
  u32 HeaderSize;
  u32 CRC32;
  u32 Reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Signatures are the text read as a little-endian integer: the lowest byte, 0x49, is the first
// letter in memory. Comparing one u64 therefore checks all eight characters.
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;   // "IBI SYST"
constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;  // "BOOTSERV"
constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552;  // "RUNTSERV"
constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844;        // "DXE_SERV"

// The table is an array in which the GUID tells what each pointer leads to. An entry takes 24
// bytes here and 20 in the 32-bit form, so walking with the wrong stride already misreads the
// second entry.
struct efi_configuration_table {
  efi_guid VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 24);
struct efi_configuration_table_32 {
  efi_guid VendorGuid;
  u32 VendorTable;
};
static_assert(sizeof(efi_configuration_table_32) == 20);

// Declared ahead because the system table and the boot services refer to these records by pointer
// before their definitions.
struct efi_simple_text_input_protocol;
struct efi_simple_text_output_protocol;
struct efi_runtime_services;
struct efi_boot_services;
struct efi_device_path_protocol;

// Entry point to everything else the firmware offers. Once ExitBootServices succeeds, the console
// members and BootServices must no longer be used, while RuntimeServices and the configuration
// tables remain.
struct efi_system_table {
  efi_table_header Hdr;
  efi_char16 *FirmwareVendor;
  // Four bytes of padding follow, because the handle after it needs eight-byte alignment; that is
  // why ConIn lies at 0x30. The 32-bit table has no such gap, so its offsets cannot be had by
  // halving these.
  u32 FirmwareRevision;
  efi_handle ConsoleInHandle;
  efi_simple_text_input_protocol *ConIn;
  efi_handle ConsoleOutHandle;
  efi_simple_text_output_protocol *ConOut;
  efi_handle StandardErrorHandle;
  efi_simple_text_output_protocol *StdErr;
  efi_runtime_services *RuntimeServices;
  efi_boot_services *BootServices;
  // InstallConfigurationTable can change both this count and the array pointer below. Read the two
  // again after installing a table instead of keeping earlier copies.
  u64 NumberOfTableEntries;
  efi_configuration_table *ConfigurationTable;
};
static_assert(offsetof(efi_system_table, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_system_table, FirmwareRevision) == 0x20);
static_assert(offsetof(efi_system_table, ConIn) == 0x30);
static_assert(offsetof(efi_system_table, ConOut) == 0x40);
static_assert(offsetof(efi_system_table, RuntimeServices) == 0x58);
static_assert(offsetof(efi_system_table, BootServices) == 0x60);
static_assert(offsetof(efi_system_table, NumberOfTableEntries) == 0x68);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 0x70);
static_assert(sizeof(efi_system_table) == 0x78);

struct efi_system_table_32 {
  efi_table_header Hdr;
  u32 FirmwareVendor;
  u32 FirmwareRevision;
  u32 ConsoleInHandle;
  u32 ConIn;
  u32 ConsoleOutHandle;
  u32 ConOut;
  u32 StandardErrorHandle;
  u32 StdErr;
  u32 RuntimeServices;
  u32 BootServices;
  u32 NumberOfTableEntries;
  u32 ConfigurationTable;
};
static_assert(offsetof(efi_system_table_32, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_system_table_32, ConIn) == 0x24);
static_assert(offsetof(efi_system_table_32, ConOut) == 0x2c);
static_assert(offsetof(efi_system_table_32, RuntimeServices) == 0x38);
static_assert(offsetof(efi_system_table_32, BootServices) == 0x3c);
static_assert(offsetof(efi_system_table_32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(efi_system_table_32, ConfigurationTable) == 0x44);
static_assert(sizeof(efi_system_table_32) == 0x48);

// ---------------------------------------------------------------- boot services

enum : u32 { TPL_APPLICATION = 4, TPL_CALLBACK = 8, TPL_NOTIFY = 16, TPL_HIGH_LEVEL = 31 };
enum : u32 {
  EVT_TIMER = 0x80000000,
  EVT_RUNTIME = 0x40000000,
  EVT_NOTIFY_WAIT = 0x00000100,
  EVT_NOTIFY_SIGNAL = 0x00000200,
  // A combined value, not a separate flag: it contains EVT_NOTIFY_SIGNAL (0x200) plus 1. The
  // address change event likewise contains EVT_RUNTIME and EVT_NOTIFY_SIGNAL, so test for the
  // whole value and not for one shared bit.
  EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201,
  EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202,
};
// SetTimer counts its trigger time in units of 100 nanoseconds, so a relative timer of one second
// takes 10000000. Cancelling ignores the time.
enum : u32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum : u32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
// These are bits of OpenProtocol's `attributes`. GET_PROTOCOL fetches the interface without a
// claim that needs CloseProtocol, while EXCLUSIVE makes the firmware try to disconnect drivers
// that hold the protocol.
enum : u32 {
  EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01,
  EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02,
  EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04,
  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08,
  EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10,
  EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20,
};

using efi_event_notify = void(EFI_ABI *)(efi_event event, void *context);

// The position of a member is the interface. Members declared as `void *` are not callable as they
// stand but hold their slot; giving one a typed signature is harmless, whereas removing or
// reordering one shifts every slot after it.
struct efi_boot_services {
  efi_table_header Hdr;
  u64(EFI_ABI *RaiseTPL)(u64 new_tpl);
  void(EFI_ABI *RestoreTPL)(u64 old_tpl);
  efi_status(EFI_ABI *AllocatePages)(u32 type, u32 memory_type, u64 pages, efi_physical_address *memory);
  // The firmware does not look up the size of the allocation, so the caller has to remember the
  // page count it asked for and pass it along with the address.
  efi_status(EFI_ABI *FreePages)(efi_physical_address memory, u64 pages);
  // `map_size` holds the buffer's bytes on entry and the map's bytes on return. Allocating a
  // buffer may itself add descriptors, so leave room for a few more than the first call reported.
  efi_status(EFI_ABI *GetMemoryMap)(u64 *map_size, efi_memory_descriptor *map, u64 *map_key, u64 *descriptor_size,
                                    u32 *descriptor_version);
  efi_status(EFI_ABI *AllocatePool)(u32 pool_type, u64 size, void **buffer);
  efi_status(EFI_ABI *FreePool)(void *buffer);
  efi_status(EFI_ABI *CreateEvent)(u32 type, u64 notify_tpl, efi_event_notify notify, void *context, efi_event *event);
  efi_status(EFI_ABI *SetTimer)(efi_event event, u32 type, u64 trigger_time);
  // May be called at TPL_APPLICATION only and blocks until one of the events is signalled, whose
  // position goes to `index`. CheckEvent is the form that does not block: it answers EFI_NOT_READY
  // while the event is unsignalled.
  efi_status(EFI_ABI *WaitForEvent)(u64 number_of_events, efi_event *events, u64 *index);
  efi_status(EFI_ABI *SignalEvent)(efi_event event);
  efi_status(EFI_ABI *CloseEvent)(efi_event event);
  efi_status(EFI_ABI *CheckEvent)(efi_event event);
  void *InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  efi_status(EFI_ABI *HandleProtocol)(efi_handle handle, const efi_guid *protocol, void **interface);
  void *Reserved;
  void *RegisterProtocolNotify;
  // `buffer_size` counts bytes, not handles: 32 bytes on 64-bit firmware means four handles. The
  // search type decides which of `protocol` and `search_key` are read.
  efi_status(EFI_ABI *LocateHandle)(u32 search_type, const efi_guid *protocol, void *search_key, u64 *buffer_size,
                                    efi_handle *buffer);
  // Finds the handle whose path matches the longest leading part of the given one and moves
  // `*device_path` on to the remainder. Pass a copy of the pointer if the start of the path is
  // still needed.
  efi_status(EFI_ABI *LocateDevicePath)(const efi_guid *protocol, efi_device_path_protocol **device_path,
                                        efi_handle *device);
  // The firmware stores the pointer, not the contents, so the table's memory must outlive the boot
  // services if the kernel is to read it. A null table removes the entry for that GUID.
  efi_status(EFI_ABI *InstallConfigurationTable)(const efi_guid *guid, void *table);
  void *LoadImage;
  void *StartImage;
  efi_status(EFI_ABI *Exit)(efi_handle image, efi_status exit_status, u64 exit_data_size, efi_char16 *exit_data);
  void *UnloadImage;
  // Takes the key from the latest GetMemoryMap and fails with EFI_INVALID_PARAMETER if the map has
  // changed since. After such a failure fetch the map again and retry, without calling other boot
  // services that may already be shut down.
  efi_status(EFI_ABI *ExitBootServices)(efi_handle image, u64 map_key);
  void *GetNextMonotonicCount;
  efi_status(EFI_ABI *Stall)(u64 microseconds);
  // The timeout is in seconds, unlike the microseconds of Stall, and zero switches the watchdog
  // off.
  efi_status(EFI_ABI *SetWatchdogTimer)(u64 timeout, u64 code, u64 data_size, efi_char16 *data);
  void *ConnectController;
  efi_status(EFI_ABI *DisconnectController)(efi_handle controller, efi_handle driver, efi_handle child);
  efi_status(EFI_ABI *OpenProtocol)(efi_handle handle, const efi_guid *protocol, void **interface, efi_handle agent,
                                    efi_handle controller, u32 attributes);
  efi_status(EFI_ABI *CloseProtocol)(efi_handle handle, const efi_guid *protocol, efi_handle agent,
                                     efi_handle controller);
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  // Unlike LocateHandle, this call allocates the array itself. The caller owns it and releases it
  // with FreePool; `handle_count` is a number of handles, not of bytes.
  efi_status(EFI_ABI *LocateHandleBuffer)(u32 search_type, const efi_guid *protocol, void *search_key,
                                          u64 *handle_count, efi_handle **buffer);
  // Returns the first instance found on any handle. Where several devices may offer the protocol,
  // LocateHandleBuffer with HandleProtocol reaches each of them.
  efi_status(EFI_ABI *LocateProtocol)(const efi_guid *protocol, void *registration, void **interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  void *CalculateCrc32;
  void *CopyMem;
  void *SetMem;
  void *CreateEventEx;
};
static_assert(offsetof(efi_boot_services, AllocatePages) == 0x28);
static_assert(offsetof(efi_boot_services, FreePages) == 0x30);
static_assert(offsetof(efi_boot_services, GetMemoryMap) == 0x38);
static_assert(offsetof(efi_boot_services, AllocatePool) == 0x40);
static_assert(offsetof(efi_boot_services, FreePool) == 0x48);
static_assert(offsetof(efi_boot_services, CreateEvent) == 0x50);
static_assert(offsetof(efi_boot_services, SetTimer) == 0x58);
static_assert(offsetof(efi_boot_services, WaitForEvent) == 0x60);
static_assert(offsetof(efi_boot_services, CloseEvent) == 0x70);
static_assert(offsetof(efi_boot_services, CheckEvent) == 0x78);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 0x98);
static_assert(offsetof(efi_boot_services, LocateHandle) == 0xb0);
static_assert(offsetof(efi_boot_services, LocateDevicePath) == 0xb8);
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(efi_boot_services, Exit) == 0xd8);
static_assert(offsetof(efi_boot_services, ExitBootServices) == 0xe8);
static_assert(offsetof(efi_boot_services, Stall) == 0xf8);
static_assert(offsetof(efi_boot_services, SetWatchdogTimer) == 0x100);
static_assert(offsetof(efi_boot_services, DisconnectController) == 0x110);
static_assert(offsetof(efi_boot_services, OpenProtocol) == 0x118);
static_assert(offsetof(efi_boot_services, CloseProtocol) == 0x120);
static_assert(offsetof(efi_boot_services, LocateHandleBuffer) == 0x138);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 0x140);
// The head of 0x18 bytes plus 44 slots of eight bytes gives 0x178. The total catches a member
// added or lost even behind the last offset checked.
static_assert(sizeof(efi_boot_services) == 0x178);

// Every member after the header is one 32-bit slot, in the same order.
struct efi_boot_services_32 {
  // An offset here follows from the 64-bit one by halving the part after the head:
  // LocateHandleBuffer at 0x138 becomes 0x18 + 0x120 / 2, which is 0xa8.
  efi_table_header Hdr;
  u32 RaiseTPL, RestoreTPL;
  u32 AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool;
  u32 CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent;
  u32 InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface, HandleProtocol;
  u32 Reserved, RegisterProtocolNotify, LocateHandle, LocateDevicePath, InstallConfigurationTable;
  u32 LoadImage, StartImage, Exit, UnloadImage, ExitBootServices;
  u32 GetNextMonotonicCount, Stall, SetWatchdogTimer;
  u32 ConnectController, DisconnectController;
  u32 OpenProtocol, CloseProtocol, OpenProtocolInformation;
  u32 ProtocolsPerHandle, LocateHandleBuffer, LocateProtocol;
  u32 InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces;
  u32 CalculateCrc32, CopyMem, SetMem, CreateEventEx;
};
static_assert(offsetof(efi_boot_services_32, AllocatePages) == 0x20);
static_assert(offsetof(efi_boot_services_32, FreePages) == 0x24);
static_assert(offsetof(efi_boot_services_32, GetMemoryMap) == 0x28);
static_assert(offsetof(efi_boot_services_32, AllocatePool) == 0x2c);
static_assert(offsetof(efi_boot_services_32, FreePool) == 0x30);
static_assert(offsetof(efi_boot_services_32, CreateEvent) == 0x34);
static_assert(offsetof(efi_boot_services_32, SetTimer) == 0x38);
static_assert(offsetof(efi_boot_services_32, WaitForEvent) == 0x3c);
static_assert(offsetof(efi_boot_services_32, CloseEvent) == 0x44);
static_assert(offsetof(efi_boot_services_32, HandleProtocol) == 0x58);
static_assert(offsetof(efi_boot_services_32, LocateDevicePath) == 0x68);
static_assert(offsetof(efi_boot_services_32, InstallConfigurationTable) == 0x6c);
static_assert(offsetof(efi_boot_services_32, Exit) == 0x78);
static_assert(offsetof(efi_boot_services_32, ExitBootServices) == 0x80);
static_assert(offsetof(efi_boot_services_32, Stall) == 0x88);
static_assert(offsetof(efi_boot_services_32, DisconnectController) == 0x94);
static_assert(offsetof(efi_boot_services_32, LocateHandleBuffer) == 0xa8);
static_assert(offsetof(efi_boot_services_32, LocateProtocol) == 0xac);
// Ties the two tables together: 44 slots of four bytes after the head make 0xc8. A slot added to
// one layout but not to the other stops the build.
static_assert(sizeof(efi_boot_services_32) == 0x18 + (sizeof(efi_boot_services) - 0x18) / 2);

// ---------------------------------------------------------------- runtime services

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
// A variable with runtime access must have this bit as well. One that has it alone cannot be read
// after ExitBootServices.
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct efi_runtime_services {
  efi_table_header Hdr;
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  void *SetVirtualAddressMap;
  void *ConvertPointer;
  // `data_size` is in bytes, the buffer's on entry and the value's on return. `attributes` is
  // optional and may be null. The name and vendor together identify the variable, so the same name
  // under another GUID is a different one.
  efi_status(EFI_ABI *GetVariable)(const efi_char16 *name, const efi_guid *vendor, u32 *attributes, u64 *data_size,
                                   void *data);
  // Enumerates by feeding the name and vendor of one call into the next, so both buffers must be
  // left as the firmware wrote them. `name_size` is in bytes, not characters, and EFI_NOT_FOUND
  // marks the end.
  efi_status(EFI_ABI *GetNextVariableName)(u64 *name_size, efi_char16 *name, efi_guid *vendor);
  // A data size of zero in a plain write deletes the variable. Changing an existing variable's
  // attributes is refused, so a rewrite has to use the ones it was created with.
  efi_status(EFI_ABI *SetVariable)(const efi_char16 *name, const efi_guid *vendor, u32 attributes, u64 data_size,
                                   const void *data);
  void *GetNextHighMonotonicCount;
  void *ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};
static_assert(offsetof(efi_runtime_services, GetVariable) == 0x48);
static_assert(offsetof(efi_runtime_services, GetNextVariableName) == 0x50);
static_assert(offsetof(efi_runtime_services, SetVariable) == 0x58);
static_assert(sizeof(efi_runtime_services) == 0x88);

struct efi_runtime_services_32 {
  efi_table_header Hdr;
  u32 GetTime, SetTime, GetWakeupTime, SetWakeupTime, SetVirtualAddressMap, ConvertPointer;
  u32 GetVariable, GetNextVariableName, SetVariable;
  u32 GetNextHighMonotonicCount, ResetSystem, UpdateCapsule, QueryCapsuleCapabilities, QueryVariableInfo;
};
static_assert(offsetof(efi_runtime_services_32, GetVariable) == 0x30);
static_assert(offsetof(efi_runtime_services_32, SetVariable) == 0x38);
static_assert(sizeof(efi_runtime_services_32) == 0x18 + (sizeof(efi_runtime_services) - 0x18) / 2);

// ---------------------------------------------------------------- DXE services (PI)

enum : u32 {
  // A numbering of its own, unrelated to the memory map's types: 4 is persistent memory here and
  // boot services data there. Do not compare GcdMemoryType with a descriptor's Type.
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
};

struct efi_gcd_memory_space_descriptor {
  efi_physical_address BaseAddress;
  u64 Length;
  // What the range can support, while Attributes below is what is set at present. An attribute
  // asked for through SetMemorySpaceAttributes has to be among the capabilities.
  u64 Capabilities;
  u64 Attributes;
  u32 GcdMemoryType;
  efi_handle ImageHandle;
  efi_handle DeviceHandle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor, Attributes) == 0x18);
static_assert(offsetof(efi_gcd_memory_space_descriptor, GcdMemoryType) == 0x20);
static_assert(sizeof(efi_gcd_memory_space_descriptor) == 0x38);

struct efi_gcd_memory_space_descriptor_32 {
  efi_physical_address BaseAddress;
  u64 Length;
  u64 Capabilities;
  u64 Attributes;
  // The three 32-bit members end at 0x2c, and the eight-byte alignment of the u64 fields rounds
  // the size up to 0x30. The 64-bit record is 0x38 bytes, with padding after GcdMemoryType
  // instead.
  u32 GcdMemoryType;
  u32 ImageHandle;
  u32 DeviceHandle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor_32, GcdMemoryType) == 0x20);
static_assert(sizeof(efi_gcd_memory_space_descriptor_32) == 0x30);

struct efi_dxe_services {
  efi_table_header Hdr;
  void *AddMemorySpace;
  void *AllocateMemorySpace;
  void *FreeMemorySpace;
  void *RemoveMemorySpace;
  // Describes the whole region that contains `base`, which may start below it and end before the
  // range the caller has in mind. To cover a longer range, continue from BaseAddress + Length.
  efi_status(EFI_ABI *GetMemorySpaceDescriptor)(efi_physical_address base, efi_gcd_memory_space_descriptor *desc);
  // The given bits replace the range's current ones rather than adding to them, so those to be
  // kept must be passed again.
  efi_status(EFI_ABI *SetMemorySpaceAttributes)(efi_physical_address base, u64 length, u64 attributes);
  void *GetMemorySpaceMap;
  void *AddIoSpace;
  void *AllocateIoSpace;
  void *FreeIoSpace;
  void *RemoveIoSpace;
  void *GetIoSpaceDescriptor;
  void *GetIoSpaceMap;
  void *Dispatch;
  void *Schedule;
  void *Trust;
  void *ProcessFirmwareVolume;
  void *SetMemorySpaceCapabilities;
};
static_assert(offsetof(efi_dxe_services, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(efi_dxe_services, SetMemorySpaceAttributes) == 0x40);

struct efi_dxe_services_32 {
  efi_table_header Hdr;
  u32 AddMemorySpace, AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace;
  u32 GetMemorySpaceDescriptor, SetMemorySpaceAttributes, GetMemorySpaceMap;
  u32 AddIoSpace, AllocateIoSpace, FreeIoSpace, RemoveIoSpace, GetIoSpaceDescriptor, GetIoSpaceMap;
  u32 Dispatch, Schedule, Trust, ProcessFirmwareVolume, SetMemorySpaceCapabilities;
};
static_assert(offsetof(efi_dxe_services_32, GetMemorySpaceDescriptor) == 0x28);
static_assert(offsetof(efi_dxe_services_32, SetMemorySpaceAttributes) == 0x2c);

// ---------------------------------------------------------------- device paths

struct efi_device_path_protocol {
  u8 Type;
  u8 SubType;
  // Two bytes instead of a u16, because nodes are packed and may start at an odd address. The
  // length is Length[0] | Length[1] << 8, and the next node lies that far on: 14 00 means 20
  // bytes. A length below four cannot be a whole node and must end a walk.
  u8 Length[2];  // little-endian, the 4-byte head included
};
static_assert(sizeof(efi_device_path_protocol) == 4);

enum : u8 {
  HARDWARE_DEVICE_PATH = 0x01,
  ACPI_DEVICE_PATH = 0x02,
  MESSAGING_DEVICE_PATH = 0x03,
  MEDIA_DEVICE_PATH = 0x04,
  BBS_DEVICE_PATH = 0x05,
  END_DEVICE_PATH_TYPE = 0x7f,
};
// A subtype has meaning only together with its Type: 0x04 is a file path under the media type and
// something else under another. A path is finished at 0x7f with 0xff, while 0x7f with 0x01 merely
// separates two instances.
enum : u8 {
  MEDIA_VENDOR_DP = 0x03,
  MEDIA_FILEPATH_DP = 0x04,
  END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff,
  END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01,
};

// Both calls return a node or path allocated from pool, which the caller frees with FreePool, or
// null on failure. They report no status, so the pointer is the one thing to check.
struct efi_device_path_from_text_protocol {
  efi_device_path_protocol *(EFI_ABI *ConvertTextToDeviceNode)(const efi_char16 *text);
  efi_device_path_protocol *(EFI_ABI *ConvertTextToDevicePath)(const efi_char16 *text);
};
static_assert(offsetof(efi_device_path_from_text_protocol, ConvertTextToDevicePath) == 0x08);

// ---------------------------------------------------------------- loaded image

struct efi_loaded_image_protocol {
  u32 Revision;
  efi_handle ParentHandle;
  efi_system_table *SystemTable;
  // The handle of the device the image was loaded from. Asking it for the simple file system
  // protocol opens the volume on which files beside the image are found.
  efi_handle DeviceHandle;
  efi_device_path_protocol *FilePath;
  void *Reserved;
  // A count of bytes, not of characters. LoadOptions is untyped and need not end in a terminator,
  // so this size has to bound any reading of it.
  u32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  u64 ImageSize;
  u32 ImageCodeType;
  u32 ImageDataType;
  efi_status(EFI_ABI *Unload)(efi_handle image);
};
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol, FilePath) == 0x20);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x30);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 0x38);
static_assert(offsetof(efi_loaded_image_protocol, ImageBase) == 0x40);
static_assert(offsetof(efi_loaded_image_protocol, ImageSize) == 0x48);
static_assert(sizeof(efi_loaded_image_protocol) == 0x60);

struct efi_loaded_image_protocol_32 {
  u32 Revision;
  u32 ParentHandle;
  u32 SystemTable;
  u32 DeviceHandle;
  u32 FilePath;
  u32 Reserved;
  u32 LoadOptionsSize;
  u32 LoadOptions;
  u32 ImageBase;
  // ImageBase ends at 0x24, and this field keeps its eight-byte alignment and moves to 0x28. So
  // this record is not a plain row of 32-bit slots, and the members after it lie four bytes
  // further on than counting slots suggests.
  u64 ImageSize;
  u32 ImageCodeType;
  u32 ImageDataType;
  u32 Unload;
};
static_assert(offsetof(efi_loaded_image_protocol_32, DeviceHandle) == 0x0c);
static_assert(offsetof(efi_loaded_image_protocol_32, FilePath) == 0x10);
static_assert(offsetof(efi_loaded_image_protocol_32, LoadOptionsSize) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol_32, LoadOptions) == 0x1c);
static_assert(offsetof(efi_loaded_image_protocol_32, ImageSize) == 0x28);

// ---------------------------------------------------------------- console

struct efi_input_key {
  // A key that yields a character has a zero scan code, and a function or cursor key has a zero
  // character. Look at both fields to tell which kind was pressed.
  u16 ScanCode;
  efi_char16 UnicodeChar;
};

struct efi_simple_text_input_protocol {
  efi_status(EFI_ABI *Reset)(efi_simple_text_input_protocol *self, bool extended_verification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to the
  // boot services' WaitForEvent first and then read.
  efi_status(EFI_ABI *ReadKeyStroke)(efi_simple_text_input_protocol *self, efi_input_key *key);
  efi_event WaitForKey;
};
static_assert(offsetof(efi_simple_text_input_protocol, ReadKeyStroke) == 0x08);
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 0x10);

struct efi_simple_text_input_protocol_32 {
  u32 Reset, ReadKeyStroke, WaitForKey;
};

struct efi_simple_text_output_mode {
  s32 MaxMode;
  s32 Mode;
  s32 Attribute;
  s32 CursorColumn;
  s32 CursorRow;
  bool CursorVisible;
};

struct efi_simple_text_output_protocol {
  efi_status(EFI_ABI *Reset)(efi_simple_text_output_protocol *self, bool extended_verification);
  // Takes UTF-16 text that ends in a zero character. A line feed only moves down, so a new line at
  // the left margin needs a carriage return as well.
  efi_status(EFI_ABI *OutputString)(efi_simple_text_output_protocol *self, const efi_char16 *string);
  efi_status(EFI_ABI *TestString)(efi_simple_text_output_protocol *self, const efi_char16 *string);
  void *QueryMode;
  void *SetMode;
  void *SetAttribute;
  efi_status(EFI_ABI *ClearScreen)(efi_simple_text_output_protocol *self);
  void *SetCursorPosition;
  void *EnableCursor;
  efi_simple_text_output_mode *Mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 0x08);
static_assert(offsetof(efi_simple_text_output_protocol, Mode) == 0x48);

struct efi_simple_text_output_protocol_32 {
  u32 Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition,
      EnableCursor, Mode;
};
static_assert(offsetof(efi_simple_text_output_protocol_32, OutputString) == 0x04);

// ---------------------------------------------------------------- files

constexpr u64 EFI_FILE_MODE_READ = 0x1;

struct efi_time {
  u16 Year;
  u8 Month, Day, Hour, Minute, Second, Pad1;
  u32 Nanosecond;
  s16 TimeZone;
  u8 Daylight, Pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_file_info {
  // Size of this record including the name, whereas FileSize is the length of the file's contents
  // and PhysicalSize the space it takes on the volume. Use FileSize for a read buffer.
  u64 Size;
  u64 FileSize;
  u64 PhysicalSize;
  efi_time CreateTime;
  efi_time LastAccessTime;
  efi_time ModificationTime;
  u64 Attribute;
  // The name follows the fixed 0x50 bytes and varies in length, so a buffer of
  // sizeof(efi_file_info) is too small. Ask GetInfo for the size first or leave ample room.
  efi_char16 FileName[];
};
static_assert(offsetof(efi_file_info, FileSize) == 0x08);
static_assert(offsetof(efi_file_info, Attribute) == 0x48);
static_assert(offsetof(efi_file_info, FileName) == 0x50);

// The file protocol begins with a 64-bit revision, so on 32-bit firmware
// its members are not at half their 64-bit offsets.
struct efi_file_protocol {
  u64 Revision;
  // Resolves `name` relative to `self`, which may be the volume's root or another directory, with
  // backslashes between components. The new handle is the caller's to Close; `attributes` matters
  // only when a file is created.
  efi_status(EFI_ABI *Open)(efi_file_protocol *self, efi_file_protocol **handle, const efi_char16 *name, u64 mode,
                            u64 attributes);
  efi_status(EFI_ABI *Close)(efi_file_protocol *self);
  void *Delete;
  // `buffer_size` is replaced by the number of bytes actually read. At the end of a file the call
  // succeeds with zero, so a loop must stop on that and not wait for an error.
  efi_status(EFI_ABI *Read)(efi_file_protocol *self, u64 *buffer_size, void *buffer);
  void *Write;
  void *GetPosition;
  efi_status(EFI_ABI *SetPosition)(efi_file_protocol *self, u64 position);
  efi_status(EFI_ABI *GetInfo)(efi_file_protocol *self, const efi_guid *type, u64 *buffer_size, void *buffer);
  void *SetInfo;
  void *Flush;
};
static_assert(offsetof(efi_file_protocol, Open) == 0x08);
static_assert(offsetof(efi_file_protocol, Close) == 0x10);
static_assert(offsetof(efi_file_protocol, Read) == 0x20);
static_assert(offsetof(efi_file_protocol, SetPosition) == 0x38);
static_assert(offsetof(efi_file_protocol, GetInfo) == 0x40);

// The leading u64 pushes the slots to 0x08, four bytes apart: Read is at 0x14, whereas half of its
// 64-bit offset would be 0x10.
struct efi_file_protocol_32 {
  u64 Revision;
  u32 Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush;
};
static_assert(offsetof(efi_file_protocol_32, Open) == 0x08);
static_assert(offsetof(efi_file_protocol_32, Close) == 0x0c);
static_assert(offsetof(efi_file_protocol_32, Read) == 0x14);
static_assert(offsetof(efi_file_protocol_32, SetPosition) == 0x20);
static_assert(offsetof(efi_file_protocol_32, GetInfo) == 0x24);

struct efi_simple_file_system_protocol {
  u64 Revision;
  // The root it returns is an ordinary file handle, used as `self` for Open and released with
  // Close like any other.
  efi_status(EFI_ABI *OpenVolume)(efi_simple_file_system_protocol *self, efi_file_protocol **root);
};
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 0x08);

struct efi_simple_file_system_protocol_32 {
  u64 Revision;
  u32 OpenVolume;
};
static_assert(offsetof(efi_simple_file_system_protocol_32, OpenVolume) == 0x08);

struct efi_load_file2_protocol {
  // Called with a null buffer it reports the needed size through `buffer_size` along with
  // EFI_BUFFER_TOO_SMALL; a second call then fills the buffer. The load-file2 protocol requires
  // `boot_policy` to be false.
  efi_status(EFI_ABI *LoadFile)(efi_load_file2_protocol *self, efi_device_path_protocol *file_path, bool boot_policy,
                                u64 *buffer_size, void *buffer);
};

// ---------------------------------------------------------------- PCI I/O

enum : u32 {
  // The value is the base-two logarithm of the access size, so 1 << width gives the bytes: 2
  // stands for four. `count` in a configuration access is in these units, so one 32-bit register
  // is width 2 and count 1.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct efi_pci_io_protocol;
using efi_pci_io_config_access = efi_status(EFI_ABI *)(efi_pci_io_protocol *self, u32 width, u32 offset, u64 count,
                                                       void *buffer);
// Keeps the two slots of the memory and I/O accessors in place without making them callable. The
// configuration pair below takes the same room but has real signatures.
struct efi_pci_io_access {
  void *Read;
  void *Write;
};
struct efi_pci_io_config {
  efi_pci_io_config_access Read;
  efi_pci_io_config_access Write;
};

struct efi_pci_io_protocol {
  void *PollMem;
  void *PollIo;
  efi_pci_io_access Mem;
  efi_pci_io_access Io;
  // Two polling slots and two pairs come before it, six pointers in all, which puts it at 0x30. In
  // the 32-bit layout the same six slots end at 0x18.
  efi_pci_io_config Pci;
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  efi_status(EFI_ABI *GetLocation)(efi_pci_io_protocol *self, u64 *segment, u64 *bus, u64 *device, u64 *function);
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  u64 RomSize;
  void *RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, Pci) == 0x30);
static_assert(offsetof(efi_pci_io_protocol, Pci.Write) == 0x38);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 0x70);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 0x90);
static_assert(offsetof(efi_pci_io_protocol, RomImage) == 0x98);

// The 18 slots before RomSize take 0x48 bytes, already a multiple of eight, so the 64-bit field
// follows without padding. One slot more or less above it would bring padding in.
struct efi_pci_io_protocol_32 {
  u32 PollMem, PollIo;
  u32 MemRead, MemWrite, IoRead, IoWrite, PciRead, PciWrite;
  u32 CopyMem, Map, Unmap, AllocateBuffer, FreeBuffer, Flush;
  u32 GetLocation, Attributes, GetBarAttributes, SetBarAttributes;
  u64 RomSize;  // a 64-bit field keeps its size
  u32 RomImage;
};
static_assert(offsetof(efi_pci_io_protocol_32, PciRead) == 0x18);
static_assert(offsetof(efi_pci_io_protocol_32, PciWrite) == 0x1c);
static_assert(offsetof(efi_pci_io_protocol_32, GetLocation) == 0x38);
static_assert(offsetof(efi_pci_io_protocol_32, RomSize) == 0x48);
static_assert(offsetof(efi_pci_io_protocol_32, RomImage) == 0x50);

// ---------------------------------------------------------------- graphics

enum : u32 {
  // The colour order in the first two names is the order of the bytes in memory. PixelInformation
  // applies to PixelBitMask only, and PixelBltOnly offers no frame buffer that can be written
  // directly.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
};

struct efi_pixel_bitmask {
  u32 RedMask, GreenMask, BlueMask, ReservedMask;
};

struct efi_graphics_output_mode_information {
  u32 Version;
  u32 HorizontalResolution;
  u32 VerticalResolution;
  u32 PixelFormat;
  efi_pixel_bitmask PixelInformation;
  // The distance between rows in pixels, which may exceed HorizontalResolution. Pixel (x, y) of a
  // 32-bit format lies at (y * PixelsPerScanLine + x) * 4; using the visible width instead would
  // skew the picture.
  u32 PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);

struct efi_graphics_output_protocol_mode {
  // A count: valid mode numbers run from 0 to MaxMode - 1. Mode below is the current one, and Info
  // and the frame buffer fields describe that mode.
  u32 MaxMode;
  u32 Mode;
  efi_graphics_output_mode_information *Info;
  u64 SizeOfInfo;
  efi_physical_address FrameBufferBase;
  u64 FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, Info) == 0x08);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 0x18);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferSize) == 0x20);

struct efi_graphics_output_protocol_mode_32 {
  u32 MaxMode;
  u32 Mode;
  u32 Info;
  u32 SizeOfInfo;
  // Stays 64-bit on 32-bit firmware, so a frame buffer above 4 GiB can be described there too.
  // Four 32-bit fields come before it and align it at 0x10, and the size after it shrinks to four
  // bytes.
  efi_physical_address FrameBufferBase;
  u32 FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode_32, FrameBufferBase) == 0x10);
static_assert(offsetof(efi_graphics_output_protocol_mode_32, FrameBufferSize) == 0x18);

struct efi_graphics_output_protocol {
  // The firmware allocates the information record for each call and the caller frees it with
  // FreePool. Asking about a mode does not switch to it.
  efi_status(EFI_ABI *QueryMode)(efi_graphics_output_protocol *self, u32 mode, u64 *size_of_info,
                                 efi_graphics_output_mode_information **info);
  // Changes the record that Mode points to, so the frame buffer address, size and row length must
  // be read after the last mode change and not before.
  efi_status(EFI_ABI *SetMode)(efi_graphics_output_protocol *self, u32 mode);
  void *Blt;
  efi_graphics_output_protocol_mode *Mode;
};
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 0x18);

struct efi_graphics_output_protocol_32 {
  u32 QueryMode, SetMode, Blt, Mode;
};

// A size of zero means there is no EDID, and the pointer then leads nowhere. Check the size before
// reading through Edid.
struct efi_edid_protocol {
  u32 SizeOfEdid;
  u8 *Edid;
};
static_assert(offsetof(efi_edid_protocol, Edid) == 0x08);
struct efi_edid_protocol_32 {
  u32 SizeOfEdid;
  u32 Edid;
};

// The handle of a device the firmware uses as a console output carries
// this GUID with no interface behind it.
constexpr efi_guid console_out_device_guid =
    make_efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// ---------------------------------------------------------------- SMBIOS (PI)

constexpr efi_guid smbios_protocol_guid =
    make_efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);

// Every structure begins with this head; its strings follow the formatted
// part of `length` bytes.
struct smbios_header {
  // `length` covers the formatted part only, and the strings after it end in a double zero byte.
  // The next record is thus not at `length`, and a field is present only if it lies below
  // `length`, since older versions define shorter records.
  u8 type;
  u8 length;
  u16 handle;
} __attribute__((packed));
static_assert(sizeof(smbios_header) == 4);

constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xfffe;  // GetNext: start from the first structure

struct efi_smbios_protocol {
  void *Add;
  void *UpdateString;
  void *Remove;
  // `handle` is both input and output: each call moves it on to the next record, so keep the same
  // variable through the loop. A non-null `type` limits the search to that type, and EFI_NOT_FOUND
  // ends it.
  efi_status(EFI_ABI *GetNext)(efi_smbios_protocol *self, u16 *handle, u8 *type, smbios_header **record,
                               efi_handle *producer);
  u8 MajorVersion;
  u8 MinorVersion;
};
static_assert(offsetof(efi_smbios_protocol, GetNext) == 0x18);

// ---------------------------------------------------------------- Apple firmware

// The device properties Apple firmware keeps for the operating system.
constexpr efi_guid apple_properties_protocol_guid =
    make_efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;

struct apple_properties_protocol {
  u64 version;
  void *get;
  void *set;
  void *remove;
  // The size is a pointer to 32 bits here, unlike the u64 sizes of the UEFI calls above. Passing
  // the address of a u64 would leave its upper half unwritten.
  efi_status(EFI_ABI *get_all)(apple_properties_protocol *self, void *buffer, u32 *size);
};
static_assert(offsetof(apple_properties_protocol, get_all) == 0x20);

struct apple_properties_protocol_32 {
  // Only four bytes wide in this layout, so the slots start at 0x04 and get_all lies at 0x10,
  // exactly half its 64-bit offset. The file protocol's revision, by contrast, stays eight bytes
  // on both.
  u32 version;
  u32 get, set, remove, get_all;
};
static_assert(offsetof(apple_properties_protocol_32, get_all) == 0x10);

// The operating-system announcement; only 64-bit firmware is asked for it.
constexpr efi_guid apple_set_os_protocol_guid =
    make_efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);

// The two calls take narrow strings, not UTF-16, and no protocol pointer as first argument, which
// sets them apart from most protocol members here.
struct apple_set_os_protocol {
  u64 version;
  efi_status(EFI_ABI *set_os_version)(const char *text);
  efi_status(EFI_ABI *set_os_vendor)(const char *text);
};
static_assert(offsetof(apple_set_os_protocol, set_os_version) == 0x08);
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 0x10);

// ---------------------------------------------------------------- random numbers

struct efi_rng_protocol {
  // The list size is in bytes and follows the usual pattern: too small a buffer yields
  // EFI_BUFFER_TOO_SMALL and the needed size. Each algorithm takes 16 bytes.
  efi_status(EFI_ABI *GetInfo)(efi_rng_protocol *self, u64 *algorithm_list_size, efi_guid *algorithm_list);
  // Fills exactly `value_length` bytes or fails, with no count of partial output. On an error
  // nothing in `value` may be taken for random data.
  efi_status(EFI_ABI *GetRNG)(efi_rng_protocol *self, const efi_guid *algorithm, u64 value_length, u8 *value);
};
static_assert(offsetof(efi_rng_protocol, GetRNG) == 0x08);

// ---------------------------------------------------------------- memory attributes

struct efi_memory_attribute_protocol {
  // Gives one answer for the whole range, so it fails when the pages in it do not share the same
  // attributes. The base and length must be page-aligned.
  efi_status(EFI_ABI *GetMemoryAttributes)(efi_memory_attribute_protocol *self, efi_physical_address base,
                                           u64 length, u64 *attributes);
  // Adds the given bits and leaves the others alone; removing bits takes ClearMemoryAttributes.
  // Turning writable, non-executable memory into read-only code therefore needs both calls: set RO
  // and clear XP.
  efi_status(EFI_ABI *SetMemoryAttributes)(efi_memory_attribute_protocol *self, efi_physical_address base,
                                           u64 length, u64 attributes);
  efi_status(EFI_ABI *ClearMemoryAttributes)(efi_memory_attribute_protocol *self, efi_physical_address base,
                                             u64 length, u64 attributes);
};
static_assert(offsetof(efi_memory_attribute_protocol, SetMemoryAttributes) == 0x08);
static_assert(offsetof(efi_memory_attribute_protocol, ClearMemoryAttributes) == 0x10);

// ---------------------------------------------------------------- measurement

// Member tables; the event records they take are built byte by byte by the
// code that measures, so they appear here as plain bytes.
struct efi_tcg2_protocol {
  void *GetCapability;
  // The log is given as physical addresses: its start and the start of its last entry, not its
  // end. The size of that last entry has to be worked out from its contents. A nonzero `truncated`
  // means events are missing.
  efi_status(EFI_ABI *GetEventLog)(efi_tcg2_protocol *self, u32 format, efi_physical_address *location,
                                   efi_physical_address *last_entry, u8 *truncated);
  // Hashes `data_size` bytes at `data`, extends the register named in the event and logs the
  // event. The flags, address and size are 64-bit even on 32-bit firmware, where each takes two
  // argument slots.
  efi_status(EFI_ABI *HashLogExtendEvent)(efi_tcg2_protocol *self, u64 flags, efi_physical_address data,
                                          u64 data_size, const void *event);
  void *SubmitCommand;
  void *GetActivePcrBanks;
  void *SetActivePcrBanks;
  void *GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(efi_tcg2_protocol, GetEventLog) == 0x08);
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 0x10);

// GetEventLog and HashLogExtendEvent have the same slots and argument lists as in the TCG2
// protocol. The event records differ, though: this one names a measurement register, so a TCG2
// event cannot be passed unchanged.
struct efi_cc_measurement_protocol {
  void *GetCapability;
  efi_status(EFI_ABI *GetEventLog)(efi_cc_measurement_protocol *self, u32 format, efi_physical_address *location,
                                   efi_physical_address *last_entry, u8 *truncated);
  efi_status(EFI_ABI *HashLogExtendEvent)(efi_cc_measurement_protocol *self, u64 flags, efi_physical_address data,
                                          u64 data_size, const void *event);
  // Translates a TPM register number into this platform's measurement register index, which goes
  // into the event. The two numberings need not agree, so a PCR number must not be used directly.
  efi_status(EFI_ABI *MapPcrToMrIndex)(efi_cc_measurement_protocol *self, u32 pcr_index, u32 *mr_index);
};
static_assert(offsetof(efi_cc_measurement_protocol, GetEventLog) == 0x08);
static_assert(offsetof(efi_cc_measurement_protocol, HashLogExtendEvent) == 0x10);
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 0x18);

// The first format holds SHA-1 digests only, while the second carries one digest per active
// algorithm. Their entries have different layouts, so the value given to GetEventLog also decides
// how the log is parsed.
enum : u32 { EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2 };

// ---------------------------------------------------------------- memory acceptance

// The outside party's protocol: one member, called with the protocol itself.
struct efi_memory_acceptance_protocol {
  // Takes no address range and returns nothing but a status, so the caller learns only whether the
  // call succeeded.
  efi_status(EFI_ABI *Invoke)(efi_memory_acceptance_protocol *self);
};

}  // namespace boot
