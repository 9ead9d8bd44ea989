// Whatever the memory map, options, records and random words, the kernel's
// physical range is aligned, lies in usable memory below the ceiling and
// clear of everything the boot still needs.
#include <algorithm>
#include <random>

#include "fixture.h"

namespace boot::test {
namespace {

struct range {
  u64 start, size;
  unsigned __int128 end() const { return (unsigned __int128)start + size; }
  bool overlaps(u64 s, u64 l) const { return l && size && start < (unsigned __int128)s + l && end() > s; }
  bool contains(u64 s, u64 l) const { return start <= s && (unsigned __int128)s + l <= end(); }
};

class Property : public Kaslr {
 protected:
  std::mt19937_64 rng{0x6b61736c72};
  u64 below(u64 n) { return n ? rng() % n : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
  u64 address(u64 limit) { return below(limit) & ~0xfffull; }

  struct world {
    std::vector<range> usable, fixed, avoided;
    u64 ceiling, minimum, output_in;
    bool physical_off;  // an option rules the physical choice out
    u64 huge_pages;     // whole 1 GiB pages the command line reserves
  };

  // One random boot: fills the block and returns what the choice must respect.
  world make_world() {
    world w{};
    bool five = chance(30);
    five_level_paging = five;
    u64 span = chance(20) ? (five ? 1ull << 47 : 1ull << 46) + 64 * G : 64 * G;

    // Memory map: random boundaries, each piece of a random kind.
    std::vector<u64> cuts = {0};
    for (int i = 0, n = 1 + (int)below(24); i < n; i++) cuts.push_back(address(span));
    cuts.push_back(span);
    std::sort(cuts.begin(), cuts.end());
    bool use_efi = chance(30);
    std::vector<boot_e820_entry> e820_map;
    std::vector<efi_desc> descs;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
      range piece{cuts[i], cuts[i + 1] - cuts[i]};
      if (!piece.size) continue;
      unsigned kind = (unsigned)below(10);
      if (use_efi) {
        u32 type = kind < 5 ? 7 : kind < 6 ? 15 : (u32)(1 + below(6));
        u64 attr = (chance(10) ? EFI_MORE_RELIABLE : 0) | (chance(10) ? EFI_SP : 0);
        descs.push_back({type, piece.start, piece.size, attr});
      } else {
        u32 type = kind < 6 ? E820_TYPE_RAM : kind < 8 ? E820_TYPE_RESERVED : kind < 9 ? E820_TYPE_ACPI : E820_TYPE_SOFT_RESERVED;
        if (e820_map.size() < E820_MAX_ENTRIES) e820_map.push_back({piece.start, piece.size, type});
      }
    }
    e820(e820_map);
    if (use_efi) {
      efi_map(chance(50) ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE, chance(50) ? 48 : 40, descs);
      bool reliable_only = false;
      for (const auto &d : descs) reliable_only |= (d.attribute & EFI_MORE_RELIABLE) != 0;
      for (const auto &d : descs)
        if ((d.type & ~8u) == 7 && !(d.attribute & EFI_SP) && (!reliable_only || (d.attribute & EFI_MORE_RELIABLE)))
          w.usable.push_back({d.start, d.bytes});
    } else {
      for (const auto &e : e820_map)
        if (e.type == E820_TYPE_RAM) w.usable.push_back({e.addr, e.size});
    }

    // Where the entry code put the kernel, and the running image's span.
    w.output_in = chance(50) ? kOutput : kOutput + below(1024) * 2 * M;
    bp->hdr.init_size = (u32)(kKernel + below(64 * M));
    u64 input = w.output_in + bp->hdr.init_size - M - below(kKernel / 2);
    w.avoided.push_back({input, w.output_in + bp->hdr.init_size - input});

    // The block and command line low, where maps often cover them.
    w.avoided.push_back({(u64)bp, 4096});
    w.ceiling = five ? 1ull << 52 : 1ull << 46;
    std::string line = "quiet";
    unsigned ranges = 0;
    for (int opt = 0, n = (int)below(3); opt < n; opt++) {
      line += " memmap=";
      for (int item = 0, items = 1 + (int)below(3); item < items; item++) {
        u64 start = address(span) | 0x1000, size = below(512 * M) + 1;
        line += (item ? "," : "") + std::to_string(size) + (chance(50) ? "$" : "#") + std::to_string(start);
        if (++ranges > 4) w.physical_off = true;
        else w.avoided.push_back({start, size});
      }
    }
    if (chance(20)) {
      u64 mem = 256 * M + below(span);
      line += " mem=" + std::to_string(mem);
      w.ceiling = std::min(w.ceiling, mem);
    }
    if (chance(15)) {
      w.huge_pages = below(8);
      line += " hugepagesz=1G hugepages=" + std::to_string(w.huge_pages);
    }
    u64 line_at = low.put(line.c_str(), line.size() + 1);
    bp->hdr.cmd_line_ptr = (u32)line_at;
    w.avoided.push_back({line_at, line.size() + 1});

    if (chance(70)) {
      u64 start = address(span), size = chance(5) ? ~0ull : below(512 * M) + 1;
      initrd(start, size);
      w.avoided.push_back({start, size == ~0ull ? ~0ull - start : size});
    }
    for (int i = 0, n = (int)below(5); i < n; i++) {
      if (chance(50)) {
        u64 at = address(span), len = below(256 * M) + 1;
        u64 rec = indirect_record(SETUP_TYPE_E820_EXTENSION, at, len);
        w.avoided.push_back({rec, 16 + 24});
        w.avoided.push_back({at, len});
      } else {
        u32 len = (u32)below(4096);
        u64 rec = setup_record(SETUP_TYPE_PCI_ROM, std::vector<u8>(len, 0xa5));
        w.avoided.push_back({rec, 16 + (u64)len});
      }
    }

    if (chance(25)) {
      std::vector<srat_memory> srat_ranges;
      for (int i = 0, n = 1 + (int)below(6); i < n; i++) {
        srat_memory m{address(span), below(16 * G), chance(30)};
        srat_ranges.push_back(m);
        if (!m.hot_pluggable && m.length) w.fixed.push_back({m.base, m.length});
      }
      srat(srat_ranges);
    }
    u64 lowest = std::min<u64>(w.output_in, KASLR_MINIMUM_CAP);
    w.minimum = (lowest + 2 * M - 1) & ~(2 * M - 1);
    phys_r = rng();
    virt_r = rng();
    return w;
  }

  // The 1 GiB pages left out for huge pages: the first ones found whole in
  // the free memory, taken in scan order (memory-map order, each region cut
  // to the fixed ranges in table order, free parts from the bottom up).
  static std::vector<range> reserved_pages(const world &w) {
    std::vector<range> pages;
    u64 left = w.huge_pages;
    auto take_from = [&](u64 lo, u64 hi) {
      std::vector<range> in_the_way;
      for (const range &a : w.avoided)
        if (a.overlaps(lo, hi - lo)) in_the_way.push_back(a);
      std::sort(in_the_way.begin(), in_the_way.end(), [](const range &a, const range &b) { return a.start < b.start; });
      u64 free_from = lo;
      auto whole_pages = [&](u64 from, u64 to) {
        for (u64 g = (from + G - 1) & ~(G - 1); left && g + G <= to; g += G, left--) pages.push_back({g, G});
      };
      for (const range &a : in_the_way) {
        if (a.start > free_from) whole_pages(free_from, a.start);
        free_from = std::max<u64>(free_from, (u64)std::min<unsigned __int128>(a.end(), hi));
      }
      if (free_from < hi) whole_pages(free_from, hi);
    };
    for (const range &u : w.usable) {
      std::vector<range> parts;
      if (w.fixed.empty()) parts.push_back(u);
      for (const range &f : w.fixed)
        if (f.overlaps(u.start, u.size)) {
          u64 s = std::max(f.start, u.start);
          parts.push_back({s, (u64)std::min(f.end(), u.end()) - s});
        }
      for (const range &part : parts) {
        u64 lo = std::max(part.start, w.minimum);
        u64 hi = (u64)std::min<unsigned __int128>(part.end(), w.ceiling);
        if (lo < hi) take_from(lo, hi);
      }
    }
    return pages;
  }

  // Overlapping fixed ranges scan the same memory twice, the second time
  // with the pages already counted: no page model holds there.
  static bool fixed_ranges_overlap(const world &w) {
    for (size_t i = 0; i < w.fixed.size(); i++)
      for (size_t j = i + 1; j < w.fixed.size(); j++)
        if (w.fixed[i].overlaps(w.fixed[j].start, w.fixed[j].size)) return true;
    return false;
  }

  void reset_world() {
    SetUp();
    bp = (boot_params *)low.alloc(sizeof(boot_params), 4096);
    active_boot_params = bp;
  }
};

TEST_F(Property, ChosenRangeIsAlwaysSafe) {
  unsigned randomised = 0, with_reserved_pages = 0;
  for (int iteration = 0; iteration < 3000; iteration++) {
    high.reset();
    low.reset();
    reset_world();
    world w = make_world();
    placement p = run(w.output_in);
    SCOPED_TRACE("iteration " + std::to_string(iteration) + " phys 0x" + std::to_string(p.phys));

    ASSERT_TRUE(p.kaslr_flag);
    ASSERT_EQ(p.virt % (2 * M), 0u);
    ASSERT_GE(p.virt, KASLR_VIRTUAL_START);
    ASSERT_LE(p.virt + kKernel, G);

    if (p.printed.find(kNoRegion) != std::string::npos) {
      ASSERT_EQ(p.phys, w.output_in);
      continue;
    }
    ASSERT_FALSE(w.physical_off) << "more than four memmap ranges must turn the physical choice off";
    randomised++;
    ASSERT_EQ(p.phys % (2 * M), 0u);
    ASSERT_GE(p.phys, w.minimum);
    ASSERT_LE(p.phys + kKernel, w.ceiling);
    ASSERT_TRUE(std::any_of(w.usable.begin(), w.usable.end(), [&](const range &r) { return r.contains(p.phys, kKernel); }))
        << "not inside one usable region";
    if (!w.fixed.empty()) {
      ASSERT_TRUE(std::any_of(w.fixed.begin(), w.fixed.end(), [&](const range &r) { return r.contains(p.phys, kKernel); }))
          << "not inside fixed (SRAT) memory";
    }
    for (const range &a : w.avoided)
      ASSERT_FALSE(a.overlaps(p.phys, kKernel)) << std::hex << "overlaps [0x" << a.start << " +0x" << a.size << ")";
    if (!w.huge_pages || fixed_ranges_overlap(w)) continue;
    for (const range &page : reserved_pages(w)) {
      ASSERT_FALSE(page.overlaps(p.phys, kKernel)) << std::hex << "on the reserved 1 GiB page at 0x" << page.start;
      with_reserved_pages++;
    }
  }
  // Reserved pages must have stood in the way often enough to mean something.
  EXPECT_GT(with_reserved_pages, 100u);
  // The property must not hold only because nothing was ever chosen.
  EXPECT_GT(randomised, 1500u);
}

}  // namespace
}  // namespace boot::test
