// The test kernel's report: where it runs, whether its relocated fields agree
// with where it runs, and what the boot image handed it. testkernel/REPORT.md
// describes the lines.
#include "boot/boot_params.h"
#include "boot/efi.h"
#include "firmware_records.h"
#include "fw_cfg.h"
#include "lib/lib.h"
#include "serial.h"

using namespace boot;
using namespace testkernel;

// The texts the image build copies: the banner into the image's read-only
// data, the release string into the setup area.
extern "C" const char tavik_banner[] __attribute__((used)) =
    "Tavik version 0.1.0-test (build@localhost) (g++, GNU ld) #1 test kernel for the boot image";
extern "C" const char tavik_release[] __attribute__((used)) = "0.1.0-test (build@localhost) #1";

extern "C" {
// Written by head.S at entry.
u64 entry_rflags, entry_boot_params, entry_cr0, entry_cr3, entry_cr4;
u16 entry_cs;
struct {
  u16 limit;
  u64 base;
} __attribute__((packed)) entry_idt;
u64 load_physical, load_virtual;
struct {
  u16 limit;
  u64 base;
} __attribute__((packed)) entry_gdt;
u16 entry_tr;
u16 entry_data_selectors[5];  // ds, es, ss, fs, gs

u64 rip_address_of(u64 offset_from_text);
extern char _text[], _edata[];
extern char unmoved_absolute[];
}

// head.S maps the first 16 GiB one to one: the report reads what the boot
// image hands over anywhere in there.
bool testkernel::readable(u64 address, u64 bytes) {
  constexpr u64 readable_limit = 16ull << 30;
  return address && address < readable_limit && bytes <= readable_limit - address;
}

u32 testkernel::crc32(const u8 *p, u64 n) {
  u32 table[256];
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  u32 crc = 0xffffffff;
  for (u64 i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

namespace {

constexpr u64 link_virtual_base = 0xffffffff81000000ull;
constexpr u64 link_physical_base = 0x1000000;

// Fields the image build lists for relocation, in code, data and read-only
// data, and one it must leave alone. Volatile, so the compiler reads them
// instead of folding in their link-time values.
extern "C" {
int probe_target[4] = {1, 2, 3, 4};
}
extern "C" const u64 rodata_field;  // head.S: a field in read-only data
int probe_function(int x) { return x * 3 + 1; }
int *volatile data_field = &probe_target[2];
int (*volatile function_field)(int) = &probe_function;
const void *const volatile rodata_fields[] = {&probe_target[0], &probe_target[3], (const void *)&probe_function};
const volatile u64 absolute_field = (u64)unmoved_absolute;
__attribute__((section(".data.last_field"), used)) const void *volatile last_field = &probe_target[1];

// A measurement log larger than this is not printed.
constexpr u32 event_log_report_limit = 1 << 20;

bool all_pass = true;

void check(const char *key, bool ok) {
  line_text(key, ok ? "ok" : "bad");
  if (!ok) all_pass = false;
}

void report_relocations() {
  u64 virt_offset = load_virtual - link_virtual_base + link_physical_base;
  line_hex("phys_load", load_physical);
  line_hex("virt_base", load_virtual);
  line_hex("virt_offset", virt_offset);
  check("phys_aligned", (load_physical & 0x1fffff) == 0 && load_physical >= link_physical_base);
  check("virt_aligned", (virt_offset & 0x1fffff) == 0);
  // Running at the virtual base the relocated fields name: this code's
  // own address, from RIP, must lie there.
  check("reloc_running", rip_address_of(0) == load_virtual);
  // 32-bit sign-extended immediates in code (kernel code model).
  check("reloc32_code", (u64)&probe_target[0] == rip_address_of((u64)&probe_target[0] - (u64)_text) &&
                            (u64)_text == load_virtual);
  // 64-bit fields in initialised and read-only data.
  check("reloc64_data", (u64)data_field == (u64)&probe_target[2]);
  check("reloc64_rodata", *(const volatile u64 *)&rodata_field == (u64)&probe_target[3] &&
                              rodata_fields[0] == &probe_target[0] && rodata_fields[1] == &probe_target[3]);
  check("reloc64_call", function_field(4) == 13 && ((int (*)(int))rodata_fields[2])(5) == 16);
  check("reloc64_last", last_field == &probe_target[1] && (u64)(&last_field + 1) == (u64)_edata);
  check("reloc_absolute", absolute_field == 0x12345678);
}

void put_guid(const efi_guid &g) {
  // The first three fields are little-endian, the last eight bytes in order.
  static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) put("-");
    put_hex_digits(g.b[order[i]], 2);
  }
}

// The configuration tables the firmware's system table lists, and whether
// efi_info's map is the one the boot memory-map table holds. 32-bit
// firmware's table has 4-byte members and 20-byte entries.
void report_efi_tables(const efi_info &ei, bool wide) {
  u64 systab = (u64)ei.efi_systab_hi << 32 | ei.efi_systab;
  if (!readable(systab, wide ? sizeof(efi_system_table) : sizeof(efi_system_table_32))) return;
  const auto *st = (const efi_system_table *)systab;
  const auto *st32 = (const efi_system_table_32 *)systab;
  check("efi.systab_signature", st->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE);
  u64 count = wide ? st->NumberOfTableEntries : st32->NumberOfTableEntries;
  if (count > 64) count = 64;
  u64 tables = wide ? (u64)st->ConfigurationTable : st32->ConfigurationTable;
  u64 entry_size = wide ? sizeof(efi_configuration_table) : sizeof(efi_configuration_table_32);
  if (!readable(tables, count * entry_size)) count = 0;
  const memmap_record *map = nullptr;
  put("efi.tables=");
  for (u64 i = 0; i < count; i++) {
    const auto &guid = *(const efi_guid *)(tables + i * entry_size);
    u64 vendor_table = wide ? *(const u64 *)(tables + i * entry_size + 16) : *(const u32 *)(tables + i * entry_size + 16);
    if (i) put(",");
    put_guid(guid);
    if (guid_equal(guid, boot_memory_map_table_guid)) map = (const memmap_record *)vendor_table;
  }
  put("\n");
  if (!map || !readable((u64)map, sizeof(memmap_record))) {
    line_text("efi.memmap_table", "none");
    return;
  }
  u64 memmap = (u64)ei.efi_memmap_hi << 32 | ei.efi_memmap;
  check("efi.memmap_table", memmap == (u64)map->descriptors && ei.efi_memmap_size == map->map_bytes &&
                                map->map_bytes <= map->buffer_bytes && ei.efi_memdesc_size == map->descriptor_size);
}

// The tables the EFI stub installs for the kernel: the RAM disk's (which must
// name what the block names), the random seed's (its size only: the bytes
// are a secret) and the measurement log's copy, whole, for the host to walk.
void report_stub_tables(const boot_params *bp) {
  const efi_configuration_table *t = config_table(bp, TAVIK_EFI_INITRD_MEDIA_GUID);
  const auto *initrd = t ? (const u64 *)t->VendorTable : nullptr;
  if (!initrd || !readable((u64)initrd, 16)) {
    line_text("initrd_table", "none");
  } else {
    u64 base = (u64)bp->ext_ramdisk_image << 32 | bp->hdr.ramdisk_image;
    u64 size = (u64)bp->ext_ramdisk_size << 32 | bp->hdr.ramdisk_size;
    check("initrd_table", initrd[0] == base && initrd[1] == size);
  }

  t = config_table(bp, boot_seed_table_guid);
  const auto *seed = t ? (const u8 *)t->VendorTable : nullptr;
  if (!seed || !readable((u64)seed, 4)) {
    line_text("random_seed", "none");
  } else {
    u32 size = *(const u32 *)seed;
    line_dec("random_seed", size);
    u8 any = 0;
    if (readable((u64)seed + 4, size))
      for (u32 i = 0; i < size; i++) any |= seed[4 + i];
    check("random_seed.filled", any != 0);
  }

  t = config_table(bp, event_log_table_guid);
  const auto *log = t ? (const u8 *)t->VendorTable : nullptr;
  if (!log || !readable((u64)log, 9)) {
    line_text("event_log", "none");
    return;
  }
  u32 size = *(const u32 *)log;
  line_dec("event_log.format", log[8]);
  line_hex("event_log.size", size);
  line_hex("event_log.final_size", *(const u32 *)(log + 4));
  put("event_log.data=");
  if (size <= event_log_report_limit && readable((u64)log + 9, size)) put_bytes(log + 9, size);
  put("\n");
}

// The RAM disk the test handed over, as the test knows its file: a RAM
// disk that arrives overwritten, cut short or not at all fails the report.
void report_initrd_expected(u64 size, bool whole, u32 crc) {
  char text[24];
  u64 want_size = 0, want_crc = 0;
  if (!fw_cfg_read_file("opt/tavik/initrd_size", text, sizeof text)) {
    line_text("initrd_expected", "none");
    return;
  }
  bool told = !parse_u64_strict(text, 16, &want_size) &&
              fw_cfg_read_file("opt/tavik/initrd_crc32", text, sizeof text) && !parse_u64_strict(text, 16, &want_crc);
  line_hex("initrd_expected_size", want_size);
  line_hex("initrd_expected_crc32", want_crc);
  check("initrd_intact", told && whole && size == want_size && crc == want_crc);
}

void report_block(const boot_params *bp) {
  const setup_header &h = bp->hdr;
  line_hex("boot_params", (u64)bp);
  line_hex("loadflags", h.loadflags);
  line_hex("xloadflags", h.xloadflags);
  line_hex("kernel_alignment", h.kernel_alignment);
  line_hex("secure_boot", bp->secure_boot);
  u64 cmdline = (u64)bp->ext_cmd_line_ptr << 32 | h.cmd_line_ptr;
  line_hex("cmdline_addr", cmdline);
  put("cmdline=");
  if (readable(cmdline, 1)) {
    char c[2] = {0, 0};
    for (const char *s = (const char *)cmdline; *s && s < (const char *)cmdline + 2047; s++) {
      c[0] = (*s >= 0x20 && *s < 0x7f) ? *s : '?';
      put(c);
    }
  }
  put("\n");

  unsigned entries = bp->e820_entries > E820_MAX_ENTRIES ? E820_MAX_ENTRIES : bp->e820_entries;
  line_dec("e820_entries", bp->e820_entries);
  for (unsigned i = 0; i < entries; i++) {
    const boot_e820_entry &e = bp->e820_table[i];
    put("e820."), put_dec(i), put("="), put_hex(e.addr), put(","), put_hex(e.size), put(","), put_dec(e.type),
        put("\n");
  }

  u64 initrd = (u64)bp->ext_ramdisk_image << 32 | h.ramdisk_image;
  u64 initrd_size = (u64)bp->ext_ramdisk_size << 32 | h.ramdisk_size;
  line_hex("initrd_addr", initrd);
  line_hex("initrd_size", initrd_size);
  bool whole = initrd_size && readable(initrd, initrd_size);
  u32 crc = whole ? crc32((const u8 *)initrd, initrd_size) : 0;
  if (whole) line_hex("initrd_crc32", crc);
  report_initrd_expected(initrd_size, whole, crc);

  line_hex("acpi_rsdp", bp->acpi_rsdp_addr);
  line_hex("cc_blob", bp->cc_blob_address);
  const screen_info &si = bp->screen_info;
  line_hex("screen.isVGA", si.orig_video_isVGA);
  line_hex("screen.mode", si.orig_video_mode);
  line_dec("screen.cols", si.orig_video_cols);
  line_dec("screen.lines", si.orig_video_lines);
  line_hex("screen.lfb_base", (u64)si.ext_lfb_base << 32 | si.lfb_base);
  line_dec("screen.lfb_width", si.lfb_width);
  line_dec("screen.lfb_height", si.lfb_height);
  line_dec("screen.lfb_depth", si.lfb_depth);
  line_dec("screen.lfb_linelength", si.lfb_linelength);
  line_hex("screen.capabilities", si.capabilities);

  const efi_info &ei = bp->efi_info;
  char sig[5] = {0};
  for (int i = 0; i < 4; i++) {
    char c = (char)(ei.efi_loader_signature >> (8 * i));
    sig[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  line_text("efi.signature", ei.efi_loader_signature ? sig : "");
  line_hex("efi.systab", (u64)ei.efi_systab_hi << 32 | ei.efi_systab);
  line_hex("efi.memmap", (u64)ei.efi_memmap_hi << 32 | ei.efi_memmap);
  line_hex("efi.memmap_size", ei.efi_memmap_size);
  line_hex("efi.memdesc_size", ei.efi_memdesc_size);
  if (ei.efi_loader_signature == EFI64_LOADER_SIGNATURE || ei.efi_loader_signature == EFI32_LOADER_SIGNATURE)
    report_efi_tables(ei, ei.efi_loader_signature == EFI64_LOADER_SIGNATURE);

  put("setup_data=");
  u64 next = h.setup_data;
  for (int n = 0; readable(next, sizeof(setup_data)) && n < 64; n++) {
    const setup_data *sd = (const setup_data *)next;
    if (n) put(",");
    put_hex(sd->type);
    next = sd->next;
  }
  put("\n");
}

// What the 16-bit setup program fills from the loader's header and the
// BIOS: the header copy, the memory sizes, the screen and the disks.
void report_setup(const boot_params *bp) {
  const setup_header &h = bp->hdr;
  char signature[5] = {0};
  for (int i = 0; i < 4; i++) {
    char c = (char)(h.header >> (8 * i));
    signature[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  line_text("hdr.header", signature);
  line_hex("hdr.version", h.version);
  line_hex("hdr.setup_sects", h.setup_sects);
  line_hex("hdr.type_of_loader", h.type_of_loader);
  line_hex("hdr.heap_end_ptr", h.heap_end_ptr);
  line_hex("hdr.vid_mode", h.vid_mode);
  line_hex("alt_mem_k", bp->alt_mem_k);

  const screen_info &si = bp->screen_info;
  line_hex("screen.ext_mem_k", si.ext_mem_k);
  line_dec("screen.points", si.orig_video_points);
  line_hex("screen.lfb_size", si.lfb_size);
  put("screen.colours=");
  const u8 *colours = &si.red_size;
  for (int i = 0; i < 8; i++) {
    if (i) put(",");
    put_dec(colours[i]);
  }
  put("\n");
  put("edid.head=");
  put_bytes(bp->edid_info, 8);
  put("\n");

  unsigned records = bp->eddbuf_entries < EDD_MAX_RECORDS ? bp->eddbuf_entries : EDD_MAX_RECORDS;
  line_dec("edd_entries", bp->eddbuf_entries);
  for (unsigned i = 0; i < records; i++) {
    const edd_record &r = ((const edd_record *)bp->eddbuf)[i];
    u16 sector = (u16)(r.params[EDD_PARAMS_SECTOR_SIZE] | r.params[EDD_PARAMS_SECTOR_SIZE + 1] << 8);
    put("edd."), put_dec(i), put("="), put_hex(r.device), put(","), put_hex(r.version), put(","),
        put_hex(r.interface_support), put(","), put_dec(r.legacy_max_cylinder), put(","), put_dec(r.legacy_max_head),
        put(","), put_dec(r.legacy_sectors_per_track), put(","), put_dec(sector), put("\n");
  }
  line_dec("edd_mbr_sig_entries", bp->edd_mbr_sig_buf_entries);
  for (unsigned i = 0; i < bp->edd_mbr_sig_buf_entries && i < 16; i++) {
    put("edd_mbr_sig."), put_dec(i), put("="), put_hex(bp->edd_mbr_sig_buffer[i]), put("\n");
  }
}

// Where the page tables at entry put a virtual address (2 MiB and 1 GiB
// leaves included), or ~0 when they do not map it or lie where this kernel
// cannot read them.
u64 entry_translation(u64 virt) {
  constexpr u64 address_bits = 0x000ffffffffff000ull, present = 1, leaf = 0x80;
  u64 table = entry_cr3 & address_bits;
  for (int level = entry_cr4 & (1u << 12) ? 5 : 4; level >= 1; level--) {
    if (!readable(table, 0x1000)) return ~0ull;
    unsigned shift = 12 + 9 * (level - 1);
    u64 e = ((const u64 *)table)[(virt >> shift) & 511];
    if (!(e & present)) return ~0ull;
    if (level == 1 || (level <= 3 && (e & leaf))) {
      u64 offset = virt & ((1ull << shift) - 1);
      return ((e & address_bits) & ~((1ull << shift) - 1)) + offset;
    }
    table = e & address_bits;
  }
  return ~0ull;
}

// The legacy roads hand the kernel the first 4 GiB mapped one to one when
// the 32-bit entry ran; else the image maps only what it touched.
const char *entry_map_of_first_4g() {
  for (u64 at = 0; at < (4ull << 30); at += 2ull << 20)
    if (entry_translation(at) != at) return "partial";
  return "whole";
}

void report_processor() {
  line_hex("cr0", entry_cr0);
  line_hex("cr3", entry_cr3);
  line_text("entry_map_4g", entry_map_of_first_4g());
  line_hex("cr4", entry_cr4);
  line_dec("interrupts", (entry_rflags >> 9) & 1);
  line_hex("cs", entry_cs);
  line_hex("idt_limit", entry_idt.limit);
  line_hex("gdt_limit", entry_gdt.limit);
  line_hex("tr", entry_tr);
  line_dec("direction", (entry_rflags >> 10) & 1);
  put("data_selectors=");
  for (int i = 0; i < 5; i++) {
    if (i) put(",");
    put_hex(entry_data_selectors[i]);
  }
  put("\n");
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const boot_params *bp) {
  serial_init();
  put("\n");
  line_text("testkernel", "begin");
  report_relocations();
  report_block(bp);
  if (bp->efi_info.efi_loader_signature == EFI64_LOADER_SIGNATURE) report_stub_tables(bp);
  report_setup(bp);
  report_pci_roms(bp);
  report_smbios(bp);
  report_unaccepted(bp);
  report_processor();
  line_text("result", all_pass ? "pass" : "fail");
  exit_qemu(all_pass);
}
