// The x86 boot protocol's parameter block ("zero page") and its records, at
// their published offsets: loaders, firmware and the kernel all depend on them.
#pragma once
#include "boot/types.h"

namespace boot {

struct screen_info {
  u8 orig_x;
  u8 orig_y;
  u16 ext_mem_k;
  u16 orig_video_page;
  u8 orig_video_mode;
  u8 orig_video_cols;
  u8 flags;
  u8 unused2;
  u16 orig_video_ega_bx;
  u16 unused3;
  u8 orig_video_lines;
  u8 orig_video_isVGA;
  u16 orig_video_points;
  u16 lfb_width;
  u16 lfb_height;
  u16 lfb_depth;
  u32 lfb_base;
  u32 lfb_size;
  u8 reserved_20[4];
  u16 lfb_linelength;
  u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
  u16 vesapm_seg;
  u16 vesapm_off;
  u16 pages;
  u16 vesa_attributes;
  u32 capabilities;
  u32 ext_lfb_base;
  u8 reserved_3e[2];
} __attribute__((packed));
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, orig_x) == 0x00);
static_assert(offsetof(screen_info, orig_y) == 0x01);
static_assert(offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(offsetof(screen_info, orig_video_page) == 0x04);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, flags) == 0x08);
static_assert(offsetof(screen_info, orig_video_ega_bx) == 0x0a);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0e);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0f);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_height) == 0x14);
static_assert(offsetof(screen_info, lfb_depth) == 0x16);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1c);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, red_pos) == 0x27);
static_assert(offsetof(screen_info, green_size) == 0x28);
static_assert(offsetof(screen_info, green_pos) == 0x29);
static_assert(offsetof(screen_info, blue_size) == 0x2a);
static_assert(offsetof(screen_info, blue_pos) == 0x2b);
static_assert(offsetof(screen_info, rsvd_size) == 0x2c);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2d);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2e);
static_assert(offsetof(screen_info, vesapm_off) == 0x30);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, vesa_attributes) == 0x34);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3a);

struct efi_info {
  u32 efi_loader_signature;
  u32 efi_systab;
  u32 efi_memdesc_size;
  u32 efi_memdesc_version;
  u32 efi_memmap;
  u32 efi_memmap_size;
  u32 efi_systab_hi;
  u32 efi_memmap_hi;
} __attribute__((packed));
static_assert(sizeof(efi_info) == 0x20);
static_assert(offsetof(efi_info, efi_loader_signature) == 0x00);
static_assert(offsetof(efi_info, efi_systab) == 0x04);
static_assert(offsetof(efi_info, efi_memdesc_size) == 0x08);
static_assert(offsetof(efi_info, efi_memdesc_version) == 0x0c);
static_assert(offsetof(efi_info, efi_memmap) == 0x10);
static_assert(offsetof(efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1c);

// "EL64" and "EL32" as the little-endian words a loader stores.
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;

struct setup_header {
  u8 setup_sects;
  u16 root_flags;
  u32 syssize;
  u16 ram_size;
  u16 vid_mode;
  u16 root_dev;
  u16 boot_flag;
  u16 jump;
  u32 header;
  u16 version;
  u32 realmode_swtch;
  u16 start_sys_seg;
  u16 kernel_version;
  u8 type_of_loader;
  u8 loadflags;
  u16 setup_move_size;
  u32 code32_start;
  u32 ramdisk_image;
  u32 ramdisk_size;
  u32 bootsect_kludge;
  u16 heap_end_ptr;
  u8 ext_loader_ver;
  u8 ext_loader_type;
  u32 cmd_line_ptr;
  u32 initrd_addr_max;
  u32 kernel_alignment;
  u8 relocatable_kernel;
  u8 min_alignment;
  u16 xloadflags;
  u32 cmdline_size;
  u32 hardware_subarch;
  u64 hardware_subarch_data;
  u32 payload_offset;
  u32 payload_length;
  u64 setup_data;
  u64 pref_address;
  u32 init_size;
  u32 handover_offset;
  u32 kernel_info_offset;
} __attribute__((packed));
static_assert(sizeof(setup_header) == 0x7b);
// Offsets as they lie in the block, where hdr starts at 0x1f1.
static_assert(offsetof(setup_header, setup_sects) == 0x1f1 - 0x1f1);
static_assert(offsetof(setup_header, root_flags) == 0x1f2 - 0x1f1);
static_assert(offsetof(setup_header, syssize) == 0x1f4 - 0x1f1);
static_assert(offsetof(setup_header, ram_size) == 0x1f8 - 0x1f1);
static_assert(offsetof(setup_header, vid_mode) == 0x1fa - 0x1f1);
static_assert(offsetof(setup_header, root_dev) == 0x1fc - 0x1f1);
static_assert(offsetof(setup_header, boot_flag) == 0x1fe - 0x1f1);
static_assert(offsetof(setup_header, jump) == 0x200 - 0x1f1);
static_assert(offsetof(setup_header, header) == 0x202 - 0x1f1);
static_assert(offsetof(setup_header, version) == 0x206 - 0x1f1);
static_assert(offsetof(setup_header, realmode_swtch) == 0x208 - 0x1f1);
static_assert(offsetof(setup_header, start_sys_seg) == 0x20c - 0x1f1);
static_assert(offsetof(setup_header, kernel_version) == 0x20e - 0x1f1);
static_assert(offsetof(setup_header, type_of_loader) == 0x210 - 0x1f1);
static_assert(offsetof(setup_header, loadflags) == 0x211 - 0x1f1);
static_assert(offsetof(setup_header, setup_move_size) == 0x212 - 0x1f1);
static_assert(offsetof(setup_header, code32_start) == 0x214 - 0x1f1);
static_assert(offsetof(setup_header, ramdisk_image) == 0x218 - 0x1f1);
static_assert(offsetof(setup_header, ramdisk_size) == 0x21c - 0x1f1);
static_assert(offsetof(setup_header, bootsect_kludge) == 0x220 - 0x1f1);
static_assert(offsetof(setup_header, heap_end_ptr) == 0x224 - 0x1f1);
static_assert(offsetof(setup_header, ext_loader_ver) == 0x226 - 0x1f1);
static_assert(offsetof(setup_header, ext_loader_type) == 0x227 - 0x1f1);
static_assert(offsetof(setup_header, cmd_line_ptr) == 0x228 - 0x1f1);
static_assert(offsetof(setup_header, initrd_addr_max) == 0x22c - 0x1f1);
static_assert(offsetof(setup_header, kernel_alignment) == 0x230 - 0x1f1);
static_assert(offsetof(setup_header, relocatable_kernel) == 0x234 - 0x1f1);
static_assert(offsetof(setup_header, min_alignment) == 0x235 - 0x1f1);
static_assert(offsetof(setup_header, xloadflags) == 0x236 - 0x1f1);
static_assert(offsetof(setup_header, cmdline_size) == 0x238 - 0x1f1);
static_assert(offsetof(setup_header, hardware_subarch) == 0x23c - 0x1f1);
static_assert(offsetof(setup_header, hardware_subarch_data) == 0x240 - 0x1f1);
static_assert(offsetof(setup_header, payload_offset) == 0x248 - 0x1f1);
static_assert(offsetof(setup_header, payload_length) == 0x24c - 0x1f1);
static_assert(offsetof(setup_header, setup_data) == 0x250 - 0x1f1);
static_assert(offsetof(setup_header, pref_address) == 0x258 - 0x1f1);
static_assert(offsetof(setup_header, init_size) == 0x260 - 0x1f1);
static_assert(offsetof(setup_header, handover_offset) == 0x264 - 0x1f1);
static_assert(offsetof(setup_header, kernel_info_offset) == 0x268 - 0x1f1);

// loadflags
constexpr u8 LOADED_HIGH = 1 << 0;
constexpr u8 KASLR_FLAG = 1 << 1;
constexpr u8 CAN_USE_HEAP = 1 << 7;

// xloadflags
constexpr u16 XLF_KERNEL_64 = 1 << 0;
constexpr u16 XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1;
constexpr u16 XLF_EFI_HANDOVER_32 = 1 << 2;
constexpr u16 XLF_EFI_HANDOVER_64 = 1 << 3;
constexpr u16 XLF_EFI_KEXEC = 1 << 4;
constexpr u16 XLF_5LEVEL = 1 << 5;
constexpr u16 XLF_5LEVEL_ENABLED = 1 << 6;
constexpr u16 XLF_MEM_ENCRYPTION = 1 << 7;

struct boot_e820_entry {
  u64 addr;
  u64 size;
  u32 type;
} __attribute__((packed));
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(offsetof(boot_e820_entry, addr) == 0);
static_assert(offsetof(boot_e820_entry, size) == 8);
static_assert(offsetof(boot_e820_entry, type) == 16);

constexpr u32 E820_TYPE_RAM = 1;
constexpr u32 E820_TYPE_RESERVED = 2;
constexpr u32 E820_TYPE_ACPI = 3;
constexpr u32 E820_TYPE_NVS = 4;
constexpr u32 E820_TYPE_UNUSABLE = 5;
constexpr u32 E820_TYPE_PMEM = 7;
constexpr u32 E820_TYPE_SOFT_RESERVED = 0xefffffff;
constexpr unsigned E820_MAX_ENTRIES = 128;

struct setup_data {
  u64 next;
  u32 type;
  u32 len;
  u8 data[];
} __attribute__((packed));

struct setup_indirect {
  u32 type;
  u32 reserved;
  u64 len;
  u64 addr;
} __attribute__((packed));

static_assert(offsetof(setup_data, next) == 0 && offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12 && offsetof(setup_data, data) == 16);
static_assert(offsetof(setup_indirect, len) == 8 && offsetof(setup_indirect, addr) == 16);
static_assert(sizeof(setup_indirect) == 24);

// The payload of a SETUP_TYPE_EFI record, as far as the boot reads it: a
// loader's copy of the configuration-table array, 0 for the system table's.
struct setup_efi_payload {
  u8 loader_data[16];
  u64 config_table;
} __attribute__((packed));
static_assert(offsetof(setup_efi_payload, config_table) == 16);

// The payload of a SETUP_TYPE_CC_BLOB record: the blob's address, 0 for none.
struct setup_cc_blob_payload {
  u32 address;
} __attribute__((packed));

// The payload's first bytes, or null when the record's len declares fewer:
// the bytes past a record's declared end are not the loader's word about
// that record, so every walker reads a payload as a type through this check.
inline const u8 *setup_data_payload(const setup_data *rec, u64 bytes) {
  return rec->len >= bytes ? rec->data : nullptr;
}
template <class T>
inline const T *setup_data_payload(const setup_data *rec) {
  return reinterpret_cast<const T *>(setup_data_payload(rec, sizeof(T)));
}

// A record of type SETUP_TYPE_PCI_ROM: a PCI device's identity and place,
// then its option-ROM image.
struct setup_pci_rom {
  u64 next;
  u32 type;
  u32 len;  // bytes after these 16: pcilen + 0x30
  u16 vendor;
  u16 devid;
  u32 reserved;
  u64 pcilen;
  u64 segment;
  u64 bus;
  u64 device;
  u64 function;
  u8 romdata[];
};
static_assert(offsetof(setup_pci_rom, vendor) == 0x10 && offsetof(setup_pci_rom, pcilen) == 0x18);
static_assert(offsetof(setup_pci_rom, function) == 0x38 && offsetof(setup_pci_rom, romdata) == 0x40);

constexpr u32 SETUP_TYPE_E820_EXTENSION = 1;
constexpr u32 SETUP_TYPE_PCI_ROM = 3;
constexpr u32 SETUP_TYPE_EFI = 4;
constexpr u32 SETUP_TYPE_APPLE_PROPERTIES = 5;
constexpr u32 SETUP_TYPE_CC_BLOB = 7;
constexpr u32 SETUP_INDIRECT = 0x80000000;
// Walkers stop after this many records: a chain that loops back on itself
// must not hold the boot for ever.
constexpr unsigned SETUP_DATA_MAX_RECORDS = 1024;

// The data block an indirect record points at; null for a direct record, for
// one too short to hold the indirect record, and for an indirect one that
// claims to point at another indirect record.
inline const setup_indirect *setup_data_indirect(const setup_data *rec) {
  if (rec->type != SETUP_INDIRECT) return nullptr;
  const auto *ind = setup_data_payload<setup_indirect>(rec);
  return ind && ind->type != SETUP_INDIRECT ? ind : nullptr;
}

// One disk's record in eddbuf, as the 16-bit setup program collects it from
// the BIOS's enhanced-disk-drive services.
struct edd_record {
  u8 device;                  // BIOS drive number, 0x80 and up
  u8 version;                 // AH of the extensions check (function 41h)
  u16 interface_support;      // CX of the extensions check
  u16 legacy_max_cylinder;    // function 08h
  u8 legacy_max_head;
  u8 legacy_sectors_per_track;
  u8 params[74];              // the drive parameters of function 48h
} __attribute__((packed));
static_assert(sizeof(edd_record) == 82);
constexpr unsigned EDD_MAX_RECORDS = 6;
constexpr unsigned EDD_PARAMS_SECTOR_SIZE = 0x18;  // u16 in params: bytes per sector

struct boot_params {
  struct screen_info screen_info;  // 0x000
  u8 apm_bios_info[0x14];          // 0x040
  u8 pad_054[4];
  u64 tboot_addr;        // 0x058
  u8 ist_info[0x10];     // 0x060
  u64 acpi_rsdp_addr;    // 0x070
  u8 pad_078[8];
  u8 hd0_info[0x10];     // 0x080
  u8 hd1_info[0x10];     // 0x090
  u8 sys_desc_table[0x10];   // 0x0a0
  u8 olpc_ofw_header[0x10];  // 0x0b0
  u32 ext_ramdisk_image;     // 0x0c0
  u32 ext_ramdisk_size;      // 0x0c4
  u32 ext_cmd_line_ptr;      // 0x0c8
  u8 reserved_0cc[0x70];
  u32 cc_blob_address;       // 0x13c
  u8 edid_info[0x80];        // 0x140
  struct efi_info efi_info;  // 0x1c0
  u32 alt_mem_k;             // 0x1e0
  u32 scratch;               // 0x1e4
  u8 e820_entries;           // 0x1e8
  u8 eddbuf_entries;         // 0x1e9
  u8 edd_mbr_sig_buf_entries;  // 0x1ea
  u8 kbd_status;               // 0x1eb
  u8 secure_boot;              // 0x1ec
  u8 reserved_1ed[2];
  u8 sentinel;                 // 0x1ef
  u8 reserved_1f0;
  struct setup_header hdr;     // 0x1f1
  u8 reserved_26c[0x24];
  u32 edd_mbr_sig_buffer[16];  // 0x290
  struct boot_e820_entry e820_table[E820_MAX_ENTRIES];  // 0x2d0
  u8 reserved_cd0[0x30];
  u8 eddbuf[0x1ec];            // 0xd00
  u8 reserved_eec[0x114];
} __attribute__((packed));
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, hd0_info) == 0x080);
static_assert(offsetof(boot_params, hd1_info) == 0x090);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0a0);
static_assert(offsetof(boot_params, olpc_ofw_header) == 0x0b0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0c4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13c);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1c0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(boot_params, scratch) == 0x1e4);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1e9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1ea);
static_assert(offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(boot_params, secure_boot) == 0x1ec);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2d0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);
static_assert(sizeof(boot_params::eddbuf) == 6 * 82 && sizeof(boot_params::edid_info) == 0x80);

// Readers take at most the table's 128 entries, whatever the count says.
inline unsigned e820_entry_count(const boot_params *block) {
  return block->e820_entries < E820_MAX_ENTRIES ? block->e820_entries : E820_MAX_ENTRIES;
}

inline u64 ramdisk_address(const boot_params *block) {
  return (u64{block->ext_ramdisk_image} << 32) | block->hdr.ramdisk_image;
}
inline u64 ramdisk_length(const boot_params *block) {
  return (u64{block->ext_ramdisk_size} << 32) | block->hdr.ramdisk_size;
}

}  // namespace boot
