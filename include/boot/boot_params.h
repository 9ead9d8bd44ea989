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

constexpr u32 SETUP_TYPE_E820_EXTENSION = 1;
constexpr u32 SETUP_TYPE_PCI_ROM = 3;
constexpr u32 SETUP_TYPE_EFI = 4;
constexpr u32 SETUP_TYPE_APPLE_PROPERTIES = 5;
constexpr u32 SETUP_TYPE_CC_BLOB = 7;
constexpr u32 SETUP_INDIRECT = 0x80000000;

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

}  // namespace boot
