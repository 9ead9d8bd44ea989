#include "decompressor/image_area.h"

#include "boot/globals.h"
#include "decompressor/boot_params_clean.h"
#include "decompressor/decompressor_main.h"
#include "decompressor/image_head.h"
#include "decompressor/kaslr.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/e820_usable.h"
#include "lib/lib.h"
#include "lib/phys.h"
#include "lib/setup_data_walk.h"

namespace boot {

namespace {

boot_params clean_scratch;

struct needed_range {
  const char *what;
  u64 start, end;  // [start, end), never empty
};

// The first of the things the kernel still needs that overlaps [start, end).
bool kernel_data_overlap(const boot_params *bp, u64 start, u64 end, needed_range *found) {
  bool hit = false;
  auto consider = [&](const char *what, u64 at, u64 size) {
    if (hit || !size || at >= end || range_end(at, size) <= start) return;
    *found = {what, at, range_end(at, size)};
    hit = true;
  };
  consider("Initial RAM disk", ramdisk_address(bp), ramdisk_length(bp));
  if (u64 cmdline = boot_cmdline_address())
    consider("Command line", cmdline, strnlen(reinterpret_cast<const char *>(cmdline), KASLR_CMDLINE_MAX) + 1);
  setup_data_ranges_walk(bp, [&](u64 start, u64 size, bool indirect) {
    consider(indirect ? "Indirect setup_data" : "setup_data record", start, size);
    return !hit;
  });
  // The block itself: the kernel is handed it, and the console keeps its
  // cursor there.
  consider("Boot parameter block", reinterpret_cast<u64>(bp), sizeof(boot_params));
  return hit;
}

struct extension_extent {
  bool present;  // the chain holds an E820 extension record
  bool cut;      // entries past E820_EXTENSION_MAX_ENTRIES were left out
};

// visit(entry) for each whole entry of the chain's E820 extension records,
// up to E820_EXTENSION_MAX_ENTRIES in all; a record's bytes past its last
// whole entry belong to no entry.
template <class Visit>
extension_extent e820_extension_entries(const boot_params *bp, Visit visit) {
  extension_extent found{};
  u32 left = E820_EXTENSION_MAX_ENTRIES;
  setup_data_walk(bp, [&](u64 rec) {
    const auto *sd = reinterpret_cast<const setup_data *>(phys_to_virt(rec));
    if (sd->type != SETUP_TYPE_E820_EXTENSION) return true;
    found.present = true;
    const auto *e = reinterpret_cast<const boot_e820_entry *>(sd->data);
    for (u32 n = sd->len / sizeof(boot_e820_entry); n; n--, e++) {
      if (!left) {
        found.cut = true;
        return false;
      }
      left--;
      visit(*e);
    }
    return true;
  });
  return found;
}

// Whether the loader's map, the block's table and then its extension
// records, lets the image work in [start, start + size).
bool loader_map_usable(const boot_params *block, u64 start, u64 size) {
  unsigned entries = e820_entry_count(block);
  // Without an E820 table there is nothing to judge by.
  if (!entries) return true;
  auto map = [&](auto visit) {
    for (unsigned i = 0; i < entries; i++) visit(block->e820_table[i]);
    return e820_extension_entries(block, visit);
  };
  extension_extent extension = map([](const boot_e820_entry &) {});
  // Whether the map may have been cut off. A full table with no extension
  // record after it may be the first 128 entries of a longer map: the setup
  // program keeps no more of the BIOS's however many it lists, and has no
  // way to tell this stage it dropped some; nor has any loader that writes
  // no extension records. Holes in such a map are unknown, not a reason to
  // stop. A shorter table, or one that extension records continue, is the
  // whole map, unless the cap left some of those records' entries out.
  bool complete = (entries < E820_MAX_ENTRIES || extension.present) && !extension.cut;
  return e820_range_usable(map, start, size, complete);
}

}  // namespace

void image_area_check(boot_params *block, u64 output) {
  boot_params_clean(block, &clean_scratch);
  active_boot_params = block;
  u64 size = block->hdr.init_size;
  if (!loader_map_usable(block, output, size)) {
    console_setup(block);
    boot_fatal_fmt("Not enough memory: the boot image needs 0x%lx bytes of usable RAM from 0x%lx", size, output);
  }
  u64 copy = output + size - (image_end() - image_head());
  needed_range r;
  if (kernel_data_overlap(block, copy, output + size, &r)) {
    console_setup(block);
    boot_fatal_fmt("%s at 0x%lx-0x%lx lies where the boot image copies itself (0x%lx-0x%lx)", r.what, r.start,
                   r.end - 1, copy, output + size - 1);
  }
}

void kernel_output_check(u64 output, u64 size) {
  needed_range r;
  if (kernel_data_overlap(active_boot_params, output, range_end(output, size), &r))
    boot_fatal_fmt("%s at 0x%lx-0x%lx lies where the kernel is unpacked (0x%lx-0x%lx)", r.what, r.start, r.end - 1,
                   output, range_end(output, size) - 1);
}

}  // namespace boot
