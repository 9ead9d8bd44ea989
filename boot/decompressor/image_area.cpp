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

}  // namespace

void image_area_check(boot_params *block, u64 output) {
  boot_params_clean(block, &clean_scratch);
  active_boot_params = block;
  u64 size = block->hdr.init_size;
  unsigned entries = e820_entry_count(block);
  // Without an E820 map there is nothing to judge by.
  if (entries && !e820_range_usable(block->e820_table, entries, output, size)) {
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
