// libFuzzer target over the firmware tables the decompressor reads on its
// own: the RSDP and the root table (RSDT or XSDT) on the way to the SRAT,
// the EFI system table and configuration tables a loader left (with a type-4
// setup_data record's copy of the array), the unaccepted-memory table with
// the acceptance and recording of ranges, and the SMBIOS entry point with its
// structures and strings. Each table lies in a block exactly as long as it
// says, so AddressSanitizer reports any byte read past it; the answers are
// checked against what the tables hold. table_input.h says how an input
// describes the tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "boot/efi.h"
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "decompressor/firmware_tables.h"
#include "efistub/smbios.h"
#include "efistub/unaccepted_memory.h"
#include "exact_arena.h"
#include "fuzz_input.h"
#include "lib/efi_tables.h"
#include "lib/low_memory.h"
#include "lib/phys.h"
#include "table_input.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::tables;

namespace {
[[noreturn]] void fail(const char *why) {
  fprintf(stderr, "firmware tables: %s\n", why);
  abort();
}
}  // namespace

// Acceptance is watched here rather than done: the ranges asked for are
// checked against the bitmap after each request.
namespace boot {
namespace {
std::vector<std::pair<u64, u64>> accepted;
}
void accept_memory_range(u64 start, u64 end) {
  if (start > end) fail("a range to accept ends before it starts");
  if (start < end) accepted.push_back({start, end});
}
}  // namespace boot

namespace {

constexpr u32 max_chunks = 24;
constexpr u32 max_requests = 8;
// Lengths a table gives of itself are taken modulo these, so every block fits
// the arena.
constexpr u64 table_length_cap = 0x10001;
constexpr u64 bitmap_bytes_cap = 0x201;

struct chunk {
  role kind;
  std::vector<u8> bytes;
  u64 at = 0, size = 0;
};

template <class T>
T get(const std::vector<u8> &b, size_t off) {
  T v{};
  if (off < b.size()) std::memcpy(&v, b.data() + off, std::min(sizeof v, b.size() - off));
  return v;
}
template <class T>
void set(std::vector<u8> &b, size_t off, T v) {
  if (off + sizeof v <= b.size()) std::memcpy(b.data() + off, &v, sizeof v);
}
template <class T>
T read_at(u64 addr) {
  T v;
  std::memcpy(&v, (const void *)addr, sizeof v);
  return v;
}
template <class T>
void write_at(u64 at, u64 size, u64 off, T v) {
  if (off + sizeof v <= size) std::memcpy((void *)(at + off), &v, sizeof v);
}

bool same_guid(u64 at, const efi_guid &g) { return !std::memcmp((const void *)at, g.b, 16); }

class world {
 public:
  world(exact_arena &mem, const u8 *data, size_t size) : mem_(mem), in_(data, size) {}

  void build() {
    flags_ = in_.take<u8>();
    u8 rsdp_ref = in_.take<u8>(), systab_ref = in_.take<u8>();
    std::vector<u8> line = in_.bytes(in_.take<u16>());
    u32 n = std::min<u32>(in_.take<u8>(), max_chunks);
    for (u32 i = 0; i < n; i++) {
      chunk c;
      c.kind = (role)(in_.take<u8>() % role_count);
      c.bytes = in_.bytes(in_.take<u16>());
      chunks_.push_back(std::move(c));
    }
    smbios_type_ = in_.take<u8>();
    for (u32 i = 0, m = std::min<u32>(in_.take<u8>(), max_requests); i < m; i++) {
      u8 kind = in_.take<u8>() % 2;
      s32 start_pages = in_.take<s32>();
      requests_.push_back({(request_kind)kind, start_pages, in_.take<u32>()});
    }
    wide_ = (flags_ & loader_mask) == 1;
    for (chunk &c : chunks_) size_chunk(c);
    for (chunk &c : chunks_) c.at = mem_.put(c.bytes.data(), c.bytes.size(), c.size);
    for (chunk &c : chunks_) link(c);
    count_config_entries();

    bp_ = (boot_params *)mem_.alloc(sizeof(boot_params));
    active_boot_params = bp_;
    u64 root_pointer = ref(rsdp, rsdp_ref);
    if (flags_ & rsdp_in_block) bp_->acpi_rsdp_addr = root_pointer;
    if (flags_ & rsdp_option) {
      char option[40];
      snprintf(option, sizeof option, " acpi_rsdp=%llx", (unsigned long long)root_pointer);
      line.insert(line.end(), option, option + std::strlen(option));
    }
    line.push_back(0);
    u64 cmdline = mem_.put(line.data(), line.size(), line.size());
    bp_->hdr.cmd_line_ptr = (u32)cmdline;

    static const u32 signatures[] = {0, EFI64_LOADER_SIGNATURE, EFI32_LOADER_SIGNATURE, 0x34364c46};
    bp_->efi_info.efi_loader_signature = signatures[flags_ & loader_mask];
    bp_->efi_info.efi_systab = (u32)ref(system_table, systab_ref);

    if (flags_ & setup_chain) {
      u64 *link = &bp_->hdr.setup_data;
      for (chunk &c : chunks_)
        if (c.kind == setup_record) {
          *link = c.at;
          link = (u64 *)c.at;
        }
    }
  }

  // The RSDP the loader or the configuration tables name, never one found
  // elsewhere (the first MiB is empty).
  void find_rsdp() {
    u64 found;
    try {
      found = acpi_find_rsdp();
    } catch (const host::fatal_stop &) {
      return;
    }
    if (bp_->acpi_rsdp_addr) {
      if (found != bp_->acpi_rsdp_addr) fail("the block's RSDP address was not the answer");
      return;
    }
    if (!found) return;
    bool listed = false;
    for (const chunk &c : chunks_)
      if (c.kind == config_array)
        for (u64 e = c.at; e + entry_size() <= c.at + c.size; e += entry_size())
          if (same_guid(e, ACPI_20_TABLE_GUID) || same_guid(e, ACPI_TABLE_GUID))
            listed |= found == (wide_ ? read_at<u64>(e + 16) : read_at<u32>(e + 16));
    if (!listed) fail("an RSDP no configuration table lists");
  }

  // Only fixed, non-empty ranges of a SRAT, and never a full table.
  void collect_srat() {
    u32 n = srat_collect_immovable_regions();
    if (n >= MAX_IMMOVABLE_REGIONS) fail("a full table of fixed ranges");
    for (u32 i = 0; i < n; i++)
      if (!immovable_regions[i].size) fail("an empty fixed range");
  }

  void unaccepted() {
    unaccepted_table_ptr = nullptr;
    bool found;
    try {
      found = unaccepted_table_locate();
    } catch (const host::fatal_stop &) {
      return;
    }
    if (!found) return;
    auto *t = (unaccepted_bitmap_table *)unaccepted_table_ptr;
    for (const request &r : requests_) {
      u64 start = t->base_address + (u64)(s64)r.start_pages * 0x1000;
      u64 size = (u64)r.pages * 0x1000;
      // An empty range overlaps no unit; the routine is never asked for one.
      if (r.kind == accept_range && size) accept_checked(t, start, size);
      else if (start + size >= start) record_checked(t, start, start + size);
    }
  }

  void smbios() {
    for (const chunk &c : chunks_) {
      if (c.kind != smbios_entry) continue;
      for (u8 wanted : {smbios_type_, (u8)1}) {
        const u8 *end = nullptr;
        const smbios_header *record = smbios_table_record_by_type(c.at, wanted, &end);
        if (!record) continue;
        // The table the entry point names (at 0 when there is no table to
        // name: then the first MiB, which is empty).
        const u8 *p = (const u8 *)record;
        const u8 *table = phys_to_virt(read_at<u32>(c.at + 0x18));
        if (record->type != wanted || p < table || p + 4 > end || end != table + read_at<u16>(c.at + 0x16))
          fail("an SMBIOS structure outside its table");
        for (u32 k = 0; k < 40; k++) {
          const char *s = smbios_string(record, p + k, end);
          if (!s) continue;
          if ((const u8 *)s < p + record->length || (const u8 *)s + std::strlen(s) >= end)
            fail("an SMBIOS string outside its structure's string set");
        }
      }
    }
  }

 private:
  u64 entry_size() const { return wide_ ? 24 : 20; }

  // How long the block of each table is: what the table says of itself.
  void size_chunk(chunk &c) {
    std::vector<u8> &b = c.bytes;
    switch (c.kind) {
      case acpi_table:
      case rsdt:
      case xsdt: {
        // The length field must itself be there to be read.
        if (b.size() < 8) b.resize(8);
        u32 length = (u32)(get<u32>(b, 4) % table_length_cap);
        set<u32>(b, 4, length);
        c.size = std::max<u64>(length, 8);
        break;
      }
      case rsdp:
        c.size = get<u8>(b, 15) < 2 ? 20 : 36;
        break;
      case system_table:
        c.size = wide_ ? 0x78 : 0x48;
        break;
      case config_array:
        c.size = b.size() - b.size() % entry_size();
        break;
      case unaccepted_table: {
        if (b.size() < 0x18) b.resize(0x18);
        u64 bits = get<u64>(b, 0x10) % bitmap_bytes_cap;
        set<u64>(b, 0x10, bits);
        c.size = 0x18 + bits;
        break;
      }
      case smbios_entry:
        if (b.size() < 6) b.resize(6);
        c.size = std::max<u64>(get<u8>(b, 5), 6);
        break;
      case smbios_structures:
        c.size = b.size();
        break;
      case setup_record: {
        if (b.size() < 16) b.resize(16);
        u32 len = (u32)(get<u32>(b, 12) % table_length_cap);
        set<u32>(b, 12, len);
        set<u64>(b, 0, 0);
        c.size = 16 + (u64)len;
        break;
      }
      default:
        break;
    }
  }

  // The address of the chunk of this role that reference r picks.
  u64 ref(role kind, u64 r) const {
    if (!r) return 0;
    std::vector<const chunk *> of;
    for (const chunk &c : chunks_)
      if (c.kind == kind) of.push_back(&c);
    return of.empty() ? 0 : of[(r - 1) % of.size()]->at;
  }
  const chunk *chunk_at(u64 at) const {
    for (const chunk &c : chunks_)
      if (at && c.at == at) return &c;
    return nullptr;
  }

  // Writes the pointers the chunk holds, in its block.
  void link(chunk &c) {
    switch (c.kind) {
      case rsdt:
        for (u64 off = 36; off + 4 <= c.size; off += 4)
          write_at<u32>(c.at, c.size, off, (u32)ref(acpi_table, read_at<u32>(c.at + off)));
        break;
      case xsdt:
        for (u64 off = 36; off + 8 <= c.size; off += 8)
          write_at<u64>(c.at, c.size, off, ref(acpi_table, read_at<u64>(c.at + off)));
        break;
      case rsdp:
        write_at<u32>(c.at, c.size, 16, (u32)ref(rsdt, read_at<u32>(c.at + 16)));
        if (c.size == 36) write_at<u64>(c.at, c.size, 24, ref(xsdt, read_at<u64>(c.at + 24)));
        if (flags_ & fix_checksums) {
          acpi_checksum((u8 *)c.at, 20, 8);
          if (c.size == 36) acpi_checksum((u8 *)c.at, 36, 32);
        }
        break;
      case system_table:
        if (wide_) write_at<u64>(c.at, c.size, 0x70, ref(config_array, read_at<u64>(c.at + 0x70)));
        else write_at<u32>(c.at, c.size, 0x44, (u32)ref(config_array, read_at<u32>(c.at + 0x44)));
        break;
      case config_array:
        for (u64 e = c.at; e + entry_size() <= c.at + c.size; e += entry_size()) {
          role to = same_guid(e, ACPI_20_TABLE_GUID) || same_guid(e, ACPI_TABLE_GUID) ? rsdp
                    : same_guid(e, unaccepted_bitmap_table_guid)                      ? unaccepted_table
                    : same_guid(e, smbios_table_guid)                                 ? smbios_entry
                                                                                      : role_count;
          if (to == role_count) continue;
          if (wide_) write_at<u64>(e, 24, 16, ref(to, read_at<u64>(e + 16)));
          else write_at<u32>(e, 20, 16, (u32)ref(to, read_at<u32>(e + 16)));
        }
        break;
      case smbios_entry: {
        u64 table = c.size >= 0x1c ? ref(smbios_structures, read_at<u32>(c.at + 0x18)) : 0;
        write_at<u32>(c.at, c.size, 0x18, (u32)table);
        if (const chunk *s = chunk_at(table)) write_at<u16>(c.at, c.size, 0x16, (u16)s->size);
        if (flags_ & fix_checksums) {
          if (c.size >= 0x1f) acpi_checksum((u8 *)(c.at + 0x10), 15, 5);
          acpi_checksum((u8 *)c.at, c.size, 4);
        }
        break;
      }
      case setup_record:
        if (read_at<u32>(c.at + 8) == SETUP_TYPE_EFI && c.size >= 40)
          write_at<u64>(c.at, c.size, 32, ref(config_array, read_at<u64>(c.at + 32)));
        break;
      default:
        break;
    }
  }

  // The count the system tables give is that of the shortest array a lookup
  // may walk (theirs or a type-4 record's copy), so no walk leaves its array.
  void count_config_entries() {
    u64 fewest = ~0ull;
    auto consider = [&](u64 array) {
      if (const chunk *a = chunk_at(array)) fewest = std::min(fewest, a->size / entry_size());
    };
    for (const chunk &c : chunks_) {
      if (c.kind == system_table) consider(wide_ ? read_at<u64>(c.at + 0x70) : read_at<u32>(c.at + 0x44));
      if (c.kind == setup_record && read_at<u32>(c.at + 8) == SETUP_TYPE_EFI && c.size >= 40)
        consider(read_at<u64>(c.at + 32));
    }
    if (fewest == ~0ull) fewest = 0;
    for (const chunk &c : chunks_)
      if (c.kind == system_table) write_at<u32>(c.at, c.size, wide_ ? 0x68 : 0x40, (u32)fewest);
  }

  static bool bit(const std::vector<u8> &bits, u64 n) { return bits[n / 8] >> (n % 8) & 1; }
  static std::vector<u8> bits_of(const unaccepted_bitmap_table *t) {
    const u8 *b = (const u8 *)t->bitmap;
    return std::vector<u8>(b, b + t->bitmap_bytes);
  }

  // Every accepted range is a run of units that were marked; afterwards no
  // unit that overlaps the range is marked, and no other unit changed.
  void accept_checked(unaccepted_bitmap_table *t, u64 start, u64 size) {
    std::vector<u8> before = bits_of(t);
    accepted.clear();
    unaccepted_range_accept(start, size);
    u64 unit = t->unit_bytes, base = t->base_address, units = t->bitmap_bytes * 8;
    for (auto [a, b] : accepted) {
      if ((a - base) % unit || (b - base) % unit || a < base) fail("accepted a range of partial units");
      for (u64 u = (a - base) / unit; u < (b - base) / unit; u++)
        if (u >= units || !bit(before, u)) fail("accepted a unit that was not marked");
    }
    std::vector<u8> after = bits_of(t);
    u64 end = size > ~0ull - start ? ~0ull : start + size;
    for (u64 u = 0; u < units; u++) {
      u64 lo = base + u * unit;
      bool overlaps = lo < end && lo + unit > start;
      if (bit(after, u) != (overlaps ? false : bit(before, u)))
        fail("a unit marked after accepting its range, or changed outside it");
    }
  }

  // What is marked and what is accepted now together make up the range, each
  // byte once; only whole units inside the table's span are marked.
  void record_checked(unaccepted_bitmap_table *t, u64 start, u64 end) {
    std::vector<u8> before = bits_of(t);
    accepted.clear();
    record_unaccepted_range(start, end);
    std::vector<u8> after = bits_of(t);
    u64 unit = t->unit_bytes, base = t->base_address, units = t->bitmap_bytes * 8;
    std::vector<std::pair<u64, u64>> pieces = accepted;
    for (u64 u = 0; u < units; u++) {
      if (bit(after, u) == bit(before, u)) continue;
      if (!bit(after, u)) fail("recording a range cleared a unit");
      pieces.push_back({base + u * unit, base + u * unit + unit});
    }
    std::sort(pieces.begin(), pieces.end());
    // A unit marked before may be left as it was: between the pieces only
    // such units may lie.
    u64 at = start;
    auto skip_marked = [&](u64 to) {
      for (; at < to; at += unit)
        if (at < base || (at - base) % unit || (at - base) / unit >= units || !bit(before, (at - base) / unit))
          fail("part of a recorded range neither marked nor accepted");
    };
    for (auto [a, b] : pieces) {
      skip_marked(a);
      if (a != at || b <= a) fail("a recorded range accepted or marked twice, or left out");
      at = b;
    }
    skip_marked(end);
    if (at != end) fail("a recorded range not covered to its end");
  }

  exact_arena &mem_;
  fuzz_reader in_;
  u8 flags_ = 0;
  bool wide_ = false;
  std::vector<chunk> chunks_;
  u8 smbios_type_ = 0;
  struct request {
    request_kind kind;
    s32 start_pages;  // from the table's base
    u32 pages;
  };
  std::vector<request> requests_;
  boot_params *bp_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static exact_arena mem(0x40000000, 0x2000000);
  static std::vector<u8> low(0x100000);
  host::reset_fake_processor();
  host_low_memory = low.data();
  world w(mem, data, size);
  w.build();
  w.find_rsdp();
  w.collect_srat();
  w.unaccepted();
  w.smbios();
  unaccepted_table_ptr = nullptr;
  active_boot_params = nullptr;
  mem.reset();
  return 0;
}
