// libFuzzer target over the placement on the legacy roads: any command line
// (memmap=, mem=, hugepages, nokaslr and the rest), an E820 table or an EFI
// memory map of any stride, a RAM disk, setup_data records (indirect ones
// too, short ones too), SRAT ranges, the entry code's output address and the
// random words. A place the placement chooses must be 2 MiB aligned, at or
// above the minimum and below the ceiling, inside usable RAM (and the SRAT's
// fixed memory when it names some), and clear of everything the boot still
// needs: the running image, the RAM disk, the command line, the block, every
// setup_data record and what an indirect one names, the memmap ranges. The
// block, command line, records, EFI map and SRAT lie in blocks exactly as
// long as they are, so AddressSanitizer reports any read past them. Where no
// place is chosen, the main routine's check must stop the boot before the
// kernel is unpacked over any of them.
// placement_input.h says how an input describes all that.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "boot/boot_params.h"
#include "boot/efi.h"
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/bump_heap.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/image_area.h"
#include "decompressor/kaslr.h"
#include "exact_arena.h"
#include "fuzz_input.h"
#include "lib/cmdline.h"
#include "placement_input.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::placement;

namespace {

constexpr u64 page = 0x1000, M = 1ull << 20;
constexpr u64 kernel_size = 0x3a00000;  // what the kernel needs
constexpr u32 max_records = 8, max_srat = 8, max_efi_entries = 64;
constexpr u32 max_cmdline = 4096;

// The block, the command line and each setup_data record lie in arenas of
// their own, further apart than the kernel is long, so that keeping clear of
// one never happens to keep clear of another. The EFI map and the SRAT, which
// the placement only reads, share one.
enum : unsigned { block_arena, cmdline_arena, table_arena, first_record_arena, arena_count = 3 + max_records };
constexpr u64 arena_base = 0x40000000, arena_stride = 0x4000000, arena_bytes = 0x100000;
static_assert(arena_stride > 0x3a00000 + arena_bytes);

[[noreturn]] void fail(const char *why, u64 at = 0) {
  fprintf(stderr, "placement: %s (0x%llx)\n", why, (unsigned long long)at);
  abort();
}

struct range {
  u64 start, size;
  unsigned __int128 end() const { return (unsigned __int128)start + size; }
  bool overlaps(u64 s, u64 l) const { return l && size && start < (unsigned __int128)s + l && end() > s; }
  bool contains(u64 s, u64 l) const { return start <= s && (unsigned __int128)s + l <= end(); }
};

u64 words[2];
u64 random_word(const char *purpose) { return purpose[0] == 'P' ? words[0] : words[1]; }

template <class T>
void store(u64 at, T v) {
  std::memcpy((void *)at, &v, sizeof v);
}

class world {
 public:
  world(std::deque<exact_arena> &arenas, const u8 *data, size_t size) : arenas_(arenas), in_(data, size) {}

  void build() {
    u8 flags = in_.take<u8>();
    u8 stride = in_.take<u8>();
    std::vector<u8> line = in_.bytes(std::min<u32>(in_.take<u16>(), max_cmdline));
    output_in_ = 0x1000000 + (u64)in_.take<u8>() * 2 * M;
    init_size_ = kernel_size + (u64)in_.take<u16>() * page;
    input_ = output_in_ + init_size_ - M - (u64)in_.take<u8>() * 64 * 1024;
    words[0] = in_.take<u64>();
    words[1] = in_.take<u64>();
    u64 initrd = (u64)in_.take<u32>() * page, initrd_size = (u64)in_.take<u32>() * page;

    five_level_paging = flags & five_level;
    bp_ = (boot_params *)arenas_[block_arena].alloc(sizeof(boot_params));
    active_boot_params = bp_;
    bp_->hdr.init_size = (u32)init_size_;
    bp_->hdr.ramdisk_image = (u32)initrd;
    bp_->ext_ramdisk_image = (u32)(initrd >> 32);
    bp_->hdr.ramdisk_size = (u32)initrd_size;
    bp_->ext_ramdisk_size = (u32)(initrd_size >> 32);
    line.push_back(0);
    cmdline_ = arenas_[cmdline_arena].put(line.data(), line.size(), line.size());
    bp_->hdr.cmd_line_ptr = (u32)cmdline_;

    read_map((flags & loader_mask) >> loader_shift, stride);
    read_records();
    if (flags & with_srat) read_srat();

    avoided_ = {{input_, output_in_ + init_size_ - input_},
                {initrd, initrd_size > ~0ull - initrd ? ~0ull - initrd : initrd_size},
                {cmdline_, ::strnlen((const char *)cmdline_, 2047) + 1},
                {(u64)bp_, sizeof(boot_params)}};
    avoided_.insert(avoided_.end(), records_.begin(), records_.end());
  }

  void place() {
    u64 out = output_in_, virt = KASLR_VIRTUAL_START;
    try {
      choose_load_addresses(input_, 0, &out, kernel_size, &virt);
    } catch (const host::fatal_stop &) {
      return;  // the command line's copy found no heap: a stop, not a choice
    }
    if (virt % SZ_2M || virt < KASLR_VIRTUAL_START || virt + kernel_size > SZ_1G) fail("virtual base", virt);
    if (out == output_in_) return fallback(out);
    chosen(out);
    // The main routine's own check before it unpacks has nothing to object to.
    try {
      kernel_output_check(out, kernel_size);
    } catch (const host::fatal_stop &) {
      fail("a chosen place the main routine refuses", out);
    }
  }

 private:
  void chosen(u64 out) {

    u64 minimum = (std::min<u64>(output_in_, KASLR_MINIMUM_CAP) + SZ_2M - 1) & ~(SZ_2M - 1);
    u64 ceiling = five_level_paging ? KASLR_CEILING_5LEVEL : KASLR_CEILING_4LEVEL;
    if (out % SZ_2M) fail("not 2 MiB aligned", out);
    if (out < minimum) fail("below the minimum", out);
    if (out + kernel_size > std::min(ceiling, kaslr.address_ceiling)) fail("above the ceiling", out);
    if (!std::any_of(usable_.begin(), usable_.end(), [&](const range &r) { return r.contains(out, kernel_size); }))
      fail("not inside one usable region", out);
    // The SRAT's reading (acpi= options included) has a fuzz target of its
    // own: here its answer is taken as it is.
    std::vector<range> fixed;
    for (u32 i = 0; i < immovable_count; i++) fixed.push_back({immovable_regions[i].start, immovable_regions[i].size});
    if (!fixed.empty() &&
        !std::any_of(fixed.begin(), fixed.end(), [&](const range &r) { return r.contains(out, kernel_size); }))
      fail("not inside the SRAT's fixed memory", out);
    for (const range &a : avoided_)
      if (a.overlaps(out, kernel_size)) fail("over something the boot still needs", a.start);
    for (unsigned i = 0; i < kaslr.memmap_range_count; i++) {
      const mem_range &m = kaslr.avoid_regions[AVOID_MEMMAP_FIRST + i];
      if (range{m.start, m.size}.overlaps(out, kernel_size)) fail("over a memmap range", m.start);
    }
  }

  // The address the entry code computed stays: the kernel, unpacked in the
  // running image's own buffer, must still not land on the RAM disk, the
  // command line, the block or a setup_data record; where it would, the main
  // routine stops before it unpacks.
  void fallback(u64 out) {
    try {
      kernel_output_check(out, kernel_size);
    } catch (const host::fatal_stop &) {
      return;
    }
    for (size_t i = 1; i < avoided_.size(); i++)
      if (avoided_[i].overlaps(out, kernel_size)) fail("kept where it lies over something the kernel needs", out);
  }

  void read_map(u8 loader, u8 stride) {
    u8 listed = in_.take<u8>();
    u32 n = in_.take<u8>();
    struct entry {
      u8 type;
      u64 start, bytes;
      u8 attributes;
    };
    std::vector<entry> entries;
    for (u32 i = 0; i < n; i++) {
      entry e;
      e.type = in_.take<u8>();
      e.start = (u64)in_.take<u32>() * page;
      e.bytes = (u64)in_.take<u32>() * page;
      e.attributes = in_.take<u8>();
      entries.push_back(e);
    }
    u32 desc_size = loader == 3 ? stride : 48;
    bool efi = loader && desc_size >= sizeof(efi_memory_descriptor);
    if (loader) {
      static const u32 signatures[] = {0, EFI64_LOADER_SIGNATURE, EFI32_LOADER_SIGNATURE, EFI64_LOADER_SIGNATURE};
      u32 count = std::min<u32>(n, max_efi_entries);
      // Any bytes after the last whole descriptor are part of no descriptor.
      u64 bytes = (u64)count * desc_size + (desc_size ? listed % desc_size : listed);
      u64 map = arenas_[table_arena].alloc(bytes);
      for (u32 i = 0; i < count && desc_size >= sizeof(efi_memory_descriptor); i++) {
        u64 d = map + (u64)i * desc_size;
        store<u32>(d, entries[i].type);
        store<u64>(d + 8, entries[i].start);
        store<u64>(d + 24, entries[i].bytes / page);
        u64 attr = (entries[i].attributes & more_reliable ? EFI_MEMORY_MORE_RELIABLE : 0) |
                   (entries[i].attributes & specific_purpose ? EFI_MEMORY_SP : 0);
        store<u64>(d + 32, attr);
      }
      efi_info &info = bp_->efi_info;
      info.efi_loader_signature = signatures[loader];
      info.efi_memdesc_size = desc_size;
      info.efi_memmap = (u32)map;
      info.efi_memmap_hi = (u32)(map >> 32);
      info.efi_memmap_size = (u32)bytes;
      if (efi) {
        entries.resize(count);
        bool reliable_only = std::any_of(entries.begin(), entries.end(),
                                         [](const entry &e) { return e.attributes & more_reliable; });
        for (const entry &e : entries)
          if ((e.type & ~8u) == EfiConventionalMemory && !(e.attributes & specific_purpose) &&
              (!reliable_only || (e.attributes & more_reliable)))
            usable_.push_back({e.start, e.bytes});
      }
    }
    // The E820 table is the block's own: read when there is no usable EFI map.
    bp_->e820_entries = listed;
    for (u32 i = 0; i < n && i < E820_MAX_ENTRIES; i++) {
      u32 type = entries[i].type % 8;
      bp_->e820_table[i] = {entries[i].start, entries[i].bytes, type};
      if (!efi && i < listed && type == E820_TYPE_RAM) usable_.push_back({entries[i].start, entries[i].bytes});
    }
  }

  void read_records() {
    u64 *link = &bp_->hdr.setup_data;
    for (u32 i = 0, n = std::min<u32>(in_.take<u8>(), max_records); i < n; i++) {
      u8 kind = in_.take<u8>() % record_kinds;
      u32 len = in_.take<u16>();
      u64 start = (u64)in_.take<u32>() * page, bytes = (u64)in_.take<u32>() * page;
      u64 rec = arenas_[first_record_arena + i].alloc(16 + (u64)len);
      store<u32>(rec + 8, kind == direct ? SETUP_TYPE_PCI_ROM : SETUP_INDIRECT);
      store<u32>(rec + 12, len);
      records_.push_back({rec, 16 + (u64)len});
      if (kind != direct && len >= sizeof(setup_indirect)) {
        store<u32>(rec + 16, kind == indirect ? SETUP_TYPE_E820_EXTENSION : SETUP_INDIRECT);
        store<u64>(rec + 24, bytes);
        store<u64>(rec + 32, start);
        if (kind == indirect) records_.push_back({start, bytes > ~0ull - start ? ~0ull - start : bytes});
      }
      *link = rec;
      link = (u64 *)rec;
    }
  }

  void read_srat() {
    std::vector<srat_memory> ranges;
    for (u32 i = 0, n = std::min<u32>(in_.take<u8>(), max_srat); i < n; i++) {
      u64 base = (u64)in_.take<u32>() * page, length = (u64)in_.take<u32>() * page;
      ranges.push_back({base, length, (in_.take<u8>() & 1) != 0});
    }
    auto put = [&](const std::vector<u8> &b) { return arenas_[table_arena].put(b.data(), b.size(), b.size()); };
    u64 srat = put(make_srat(ranges));
    u64 xsdt = put(make_root(true, {srat}));
    bp_->acpi_rsdp_addr = put(make_rsdp(2, 0, xsdt));
  }

  std::deque<exact_arena> &arenas_;
  fuzz_reader in_;
  boot_params *bp_ = nullptr;
  u64 output_in_ = 0, init_size_ = 0, input_ = 0, cmdline_ = 0;
  std::vector<range> usable_, records_, avoided_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static std::deque<exact_arena> arenas;
  while (arenas.size() < arena_count) arenas.emplace_back(arena_base + arenas.size() * arena_stride, arena_bytes);
  host::reset_fake_processor();
  kaslr = {};
  immovable_count = 0;
  bump_heap_start = (u64)boot_heap_area;
  bump_heap_end = bump_heap_start + boot_heap_size;
  bump_heap_next = 0;
  bump_heap_live = 0;
  kaslr_entropy_hook = random_word;
  world w(arenas, data, size);
  w.build();
  w.place();
  active_boot_params = nullptr;
  five_level_paging = 0;
  for (exact_arena &a : arenas) a.reset();
  return 0;
}
