// A boot loader for the system tests: started by QEMU's multiboot loader with
// the boot image as its first module (and an initial RAM disk as its second),
// it does what a 64-bit boot-protocol loader does, which no stock loader here
// offers: copies the protected-mode image to a chosen address, builds the
// boot-parameter block and enters the image at its 32-bit or 64-bit entry.
//
// Its own command line (QEMU's -append) holds its options, then "--" and the
// kernel's command line:
//   entry=32|64        which entry (64)
//   paging=4|5         paging depth at the 64-bit entry (4)
//   load=HEX           where the protected-mode image goes (0x1234000)
//   sentinel           the block starts as the image's first sector, stale
//                      bytes and sentinel included, as a careless loader leaves it
//   setup_data=N       N setup_data records of types the image does not know,
//                      the first across a 2 MiB boundary
//   setup_data_loop    the last record points back to the first
//   setup_data_unmapped=HEX  then one more record at HEX (64 bits) that the
//                      loader's identity map leaves out (its 2 MiB pages
//                      unmapped); written only below 4 GiB, where this
//                      loader, running without paging, can reach it. At or
//                      above 4 GiB it is only linked: its bytes are the
//                      machine's (the 32-bit entry maps the first 4 GiB only)
//   short_records      then four records each shorter than its type (an
//                      indirect one, an EFI one, a CC blob's, an option
//                      ROM's), the rest of the type written after each
//   initrd_at=HEX      move the initial RAM disk there first
//   efi_without_table  claim a 64-bit EFI loader but give no system table
//   unaccepted=HEX     claim a 64-bit EFI loader whose system table lists one
//                      configuration table: an unaccepted-memory bitmap of 64
//                      units from address 0, HEX (64 bits) its bits
//   unaccepted_unit=HEX, unaccepted_version=N  that table's unit (0x200000)
//                      and version (1)
//   stale_cc_blob      leave a CC blob address in the block that no firmware gave
//   e820_tail_at=HEX   the map's entries from the first that holds HEX on go
//                      in an E820 extension record, not in the block's table
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/little_endian.h"

using namespace boot;

extern "C" {
void enter32(u32 entry, u32 block) __attribute__((noreturn));
void enter64(u32 entry, u32 block, u32 top_table, u32 five_level) __attribute__((noreturn));
[[noreturn]] void loader_main(u32 magic, u32 info);
}

namespace {

struct multiboot_info {
  u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  u32 syms[4];
  u32 mmap_length, mmap_addr;
};
struct multiboot_module {
  u32 mod_start, mod_end, string, reserved;
};
struct multiboot_mmap {
  u32 size;
  u64 addr, len;
  u32 type;
} __attribute__((packed));

constexpr u32 MULTIBOOT_MAGIC = 0x2badb002;
constexpr u32 MB_CMDLINE = 1 << 2, MB_MODS = 1 << 3, MB_MMAP = 1 << 6;

alignas(4096) boot_params block;
alignas(4096) u64 tables[3 + 8][512];  // level 5, level 4, level 3, 8 level-2 tables
char kernel_cmdline[2048];

void out8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
void put(const char *s) {
  for (; *s; s++) out8(0x3f8, *s);
}
[[noreturn]] void fail(const char *why) {
  put("testloader: ");
  put(why);
  put("\n");
  out8(0xf4, 0x7f);  // isa-debug-exit
  for (;;) asm volatile("hlt");
}

void copy(void *dst, const void *src, u32 n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  if (d < s)
    for (u32 i = 0; i < n; i++) d[i] = s[i];
  else
    for (u32 i = n; i-- > 0;) d[i] = s[i];
}
void fill(void *dst, u8 v, u32 n) {
  for (u32 i = 0; i < n; i++) static_cast<u8 *>(dst)[i] = v;
}

bool starts(const char *s, const char *p) {
  while (*p)
    if (*s++ != *p++) return false;
  return true;
}
u64 hex64(const char *s) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  u64 v = 0;
  for (;; s++) {
    char c = *s;
    if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = v * 16 + (c - 'A' + 10);
    else return v;
  }
}
u32 hex(const char *s) { return static_cast<u32>(hex64(s)); }
u32 dec(const char *s) {
  u32 v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

struct options {
  u32 entry = 64, paging = 4, load = 0x1234000, setup_records = 0, initrd_at = 0;
  u64 unmapped_record = 0, e820_tail_at = 0;
  bool sentinel = false, setup_loop = false, short_records = false, efi_without_table = false, stale_cc_blob = false;
  bool unaccepted = false;
  u64 unaccepted_bits = 0;
  u32 unaccepted_unit = 0x200000, unaccepted_version = 1;
};

// Options up to "--", the kernel's line after it.
options parse(const char *line) {
  options o;
  const char *p = line;
  while (*p) {
    while (*p == ' ') p++;
    if (!*p) break;
    if (starts(p, "-- ") || (p[0] == '-' && p[1] == '-' && p[2] == 0)) {
      p += p[2] ? 3 : 2;
      u32 n = 0;
      while (p[n] && n < sizeof(kernel_cmdline) - 1) {
        kernel_cmdline[n] = p[n];
        n++;
      }
      kernel_cmdline[n] = 0;
      return o;
    }
    if (starts(p, "entry=")) o.entry = dec(p + 6);
    else if (starts(p, "paging=")) o.paging = dec(p + 7);
    else if (starts(p, "load=")) o.load = hex(p + 5);
    else if (starts(p, "setup_data_loop")) o.setup_loop = true;
    else if (starts(p, "setup_data_unmapped=")) o.unmapped_record = hex64(p + 20);
    else if (starts(p, "setup_data=")) o.setup_records = dec(p + 11);
    else if (starts(p, "short_records")) o.short_records = true;
    else if (starts(p, "sentinel")) o.sentinel = true;
    else if (starts(p, "initrd_at=")) o.initrd_at = hex(p + 10);
    else if (starts(p, "efi_without_table")) o.efi_without_table = true;
    else if (starts(p, "unaccepted_unit=")) o.unaccepted_unit = hex(p + 16);
    else if (starts(p, "unaccepted_version=")) o.unaccepted_version = dec(p + 19);
    else if (starts(p, "unaccepted=")) o.unaccepted = true, o.unaccepted_bits = hex64(p + 11);
    else if (starts(p, "stale_cc_blob")) o.stale_cc_blob = true;
    else if (starts(p, "e820_tail_at=")) o.e820_tail_at = hex64(p + 13);
    else if (!starts(p, "/") && p != line) fail("unknown option");
    while (*p && *p != ' ') p++;
  }
  return o;
}

void fill_memory_map(const multiboot_info *mb) {
  if (!(mb->flags & MB_MMAP)) fail("no memory map");
  u32 at = mb->mmap_addr, end = mb->mmap_addr + mb->mmap_length;
  unsigned n = 0;
  while (at < end && n < E820_MAX_ENTRIES) {
    auto *m = reinterpret_cast<const multiboot_mmap *>(at);
    block.e820_table[n++] = {m->addr, m->len, m->type};
    at += m->size + 4;
  }
  block.e820_entries = static_cast<u8>(n);
}

alignas(8) u8 e820_extension[sizeof(setup_data) + E820_MAX_ENTRIES * sizeof(boot_e820_entry)];

// The table's entries from the first that holds `at` on, moved to an
// extension record at the head of the chain: the block's table then does
// not describe that memory at all.
void move_e820_tail(u64 at) {
  unsigned n = block.e820_entries, first = 0;
  auto holds = [at](const boot_e820_entry &e) { return e.addr <= at && at - e.addr < e.size; };
  while (first < n && !holds(block.e820_table[first])) first++;
  if (first == n) fail("no memory-map entry holds e820_tail_at");
  auto *sd = reinterpret_cast<setup_data *>(e820_extension);
  sd->type = SETUP_TYPE_E820_EXTENSION;
  sd->len = (n - first) * sizeof(boot_e820_entry);
  copy(sd->data, &block.e820_table[first], sd->len);
  fill(&block.e820_table[first], 0, sd->len);
  block.e820_entries = static_cast<u8>(first);
  sd->next = block.hdr.setup_data;
  block.hdr.setup_data = reinterpret_cast<u32>(sd);
}

// Records that declare fewer bytes than their types need, each followed by
// the rest of its type as a reader past the record's end would take it: an
// indirect block over the first MiB, a configuration-table array at 0x1000,
// a CC blob address, an option ROM's device header and 16 bytes of image.
struct short_record {
  u32 type, len;
};
constexpr short_record short_records[] = {
    {SETUP_INDIRECT, 8}, {SETUP_TYPE_EFI, 16}, {SETUP_TYPE_CC_BLOB, 2}, {SETUP_TYPE_PCI_ROM, 0x2f}};
constexpr u32 SHORT_RECORD_BYTES = 16 + 0x40 + 16;

void short_record_rest(u32 type, u8 *payload) {
  switch (type) {
    case SETUP_INDIRECT:
      store_le<u32>(payload, SETUP_TYPE_E820_EXTENSION);
      store_le<u64>(payload + 8, 0x100000);
      break;
    case SETUP_TYPE_EFI: store_le<u64>(payload + 16, 0x1000); break;
    case SETUP_TYPE_CC_BLOB: store_le<u32>(payload, 0xdeadb000); break;
    case SETUP_TYPE_PCI_ROM:
      store_le<u16>(payload, 0x1234);
      store_le<u16>(payload + 2, 0x5678);
      store_le<u64>(payload + 8, 16);  // the image's size
      store_le<u64>(payload + 0x28, 3);  // device
      store_le<u16>(payload + 0x30, 0xaa55);
      break;
  }
}

constexpr u32 UNMAPPED_RECORD_BYTES = 16 + 0x40;

// Records of types nobody reads, the first straddling 14 MiB so the image
// must map both 2 MiB pages it touches; then, when asked, the short ones.
void build_setup_data(u32 count, bool loop, bool with_short, u64 unmapped) {
  constexpr u32 first = 0xdffff0, stride = 0x100;
  u64 prev = 0;
  auto link = [&](u32 at) {
    if (prev) reinterpret_cast<setup_data *>(prev)->next = at;
    else block.hdr.setup_data = at;
    prev = at;
  };
  u32 at = first;
  for (u32 i = 0; i < count; i++, at += stride) {
    auto *sd = reinterpret_cast<setup_data *>(at);
    fill(sd, 0, 16 + 0x40);
    sd->type = 0x1000 + i;
    sd->len = 0x40;
    for (u32 k = 0; k < 0x40; k++) sd->data[k] = static_cast<u8>(i + k);
    link(at);
  }
  for (const short_record &r : short_records) {
    if (!with_short) break;
    auto *sd = reinterpret_cast<setup_data *>(at);
    fill(sd, 0, SHORT_RECORD_BYTES);
    sd->type = r.type;
    sd->len = r.len;
    short_record_rest(r.type, sd->data);
    link(at);
    at += stride;
  }
  if (unmapped) {
    if (unmapped < (1ull << 32)) {
      auto *sd = reinterpret_cast<setup_data *>(static_cast<u32>(unmapped));
      fill(sd, 0, UNMAPPED_RECORD_BYTES);
      sd->type = 0x2000;
      sd->len = UNMAPPED_RECORD_BYTES - 16;
    }
    if (prev) reinterpret_cast<setup_data *>(prev)->next = unmapped;
    else block.hdr.setup_data = unmapped;
    prev = 0;  // the chain ends here: no loop runs through this record
  }
  if (loop && prev) reinterpret_cast<setup_data *>(prev)->next = first;
}

// What a 64-bit EFI loader leaves for the image to read, and no more: a
// system table with its configuration-table array (one entry) and the
// unaccepted-memory bitmap table it names. Written as bytes: this loader is
// 32-bit code, and the firmware's records hold 64-bit pointers.
alignas(8) u8 efi_systab[0x78];
alignas(8) u8 efi_config_table[24];
alignas(8) u8 unaccepted_table[0x18 + 8];

void build_unaccepted_table(const options &o) {
  // d5d1de3c-105c-44f9-9ea9-bcef98120031
  static const u8 guid[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                              0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
  store_le<u32>(unaccepted_table, o.unaccepted_version);
  store_le<u32>(unaccepted_table + 4, o.unaccepted_unit);
  store_le<u64>(unaccepted_table + 8, 0);
  store_le<u64>(unaccepted_table + 0x10, 8);
  store_le<u64>(unaccepted_table + 0x18, o.unaccepted_bits);
  copy(efi_config_table, guid, 16);
  store_le<u64>(efi_config_table + 16, reinterpret_cast<u32>(unaccepted_table));
  store_le<u64>(efi_systab, 0x5453595320494249ull);  // "IBI SYST"
  store_le<u32>(efi_systab + 12, sizeof efi_systab);
  store_le<u64>(efi_systab + 0x68, 1);
  store_le<u64>(efi_systab + 0x70, reinterpret_cast<u32>(efi_config_table));
  block.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  block.efi_info.efi_systab = reinterpret_cast<u32>(efi_systab);
}

// The loader's own identity map of the first 8 GiB in 2 MiB pages, but for
// the pages of [hole, hole_end).
u32 build_identity_map(bool five_level, u64 hole, u64 hole_end) {
  u64 *l5 = tables[0], *l4 = tables[1], *l3 = tables[2];
  for (u32 t = 0; t < 8; t++) {
    l3[t] = reinterpret_cast<u32>(tables[3 + t]) | 0x3;
    for (u32 i = 0; i < 512; i++) {
      u64 page = (u64(t) << 30) + (u64(i) << 21);
      bool left_out = page < hole_end && page + 0x200000 > hole;
      tables[3 + t][i] = left_out ? 0 : page | 0x83;
    }
  }
  l4[0] = reinterpret_cast<u32>(l3) | 0x3;
  l5[0] = reinterpret_cast<u32>(l4) | 0x3;
  return reinterpret_cast<u32>(five_level ? l5 : l4);
}

}  // namespace

void loader_main(u32 magic, u32 info) {
  if (magic != MULTIBOOT_MAGIC) fail("not started by a multiboot loader");
  auto *mb = reinterpret_cast<const multiboot_info *>(info);
  options o = parse((mb->flags & MB_CMDLINE) ? reinterpret_cast<const char *>(mb->cmdline) : "");
  if (!(mb->flags & MB_MODS) || mb->mods_count < 1) fail("no boot image module");
  auto *mods = reinterpret_cast<const multiboot_module *>(mb->mods_addr);
  const u8 *file = reinterpret_cast<const u8 *>(mods[0].mod_start);
  u32 file_size = mods[0].mod_end - mods[0].mod_start;

  const auto *file_hdr = reinterpret_cast<const setup_header *>(file + 0x1f1);
  if (file_hdr->header != 0x53726448) fail("boot image without HdrS");
  u32 setup_bytes = (file_hdr->setup_sects ? file_hdr->setup_sects : 4) * 512 + 512;
  u32 header_end = 0x202 + file[0x201];

  if (o.sentinel) {
    // What a careless loader leaves: the image's first sector (sentinel set)
    // and stale words before the header that would mislead a reader.
    copy(&block, file, 512);
    block.ext_cmd_line_ptr = 0xdeadbeef;
    block.ext_ramdisk_image = 0xdeadbeef;
    block.ext_ramdisk_size = 0xdeadbeef;
  }
  copy(reinterpret_cast<u8 *>(&block) + 0x1f1, file + 0x1f1, header_end - 0x1f1);
  block.hdr.type_of_loader = 0xff;
  block.hdr.loadflags |= LOADED_HIGH;
  block.hdr.code32_start = o.load;
  block.hdr.cmd_line_ptr = reinterpret_cast<u32>(kernel_cmdline);

  fill_memory_map(mb);
  if (o.efi_without_table) block.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  if (o.unaccepted) build_unaccepted_table(o);
  if (o.stale_cc_blob) block.cc_blob_address = 0xdeadbeef;

  if (mb->mods_count >= 2) {
    u32 start = mods[1].mod_start, size = mods[1].mod_end - mods[1].mod_start;
    if (o.initrd_at) {
      copy(reinterpret_cast<void *>(o.initrd_at), reinterpret_cast<const void *>(start), size);
      start = o.initrd_at;
    }
    block.hdr.ramdisk_image = start;
    block.hdr.ramdisk_size = size;
  }
  build_setup_data(o.setup_records, o.setup_loop, o.short_records, o.unmapped_record);
  if (o.e820_tail_at) move_e820_tail(o.e820_tail_at);

  copy(reinterpret_cast<void *>(o.load), file + setup_bytes, file_size - setup_bytes);

  if (o.entry == 32) enter32(o.load, reinterpret_cast<u32>(&block));
  u64 hole = o.unmapped_record;
  u32 top = build_identity_map(o.paging == 5, hole, hole ? hole + UNMAPPED_RECORD_BYTES : 0);
  enter64(o.load + 0x200, reinterpret_cast<u32>(&block), top, o.paging == 5);
}
