/*
 * Picks the kernel's random physical and virtual addresses, unless nokaslr leaves both outputs
 * untouched. The avoid regions, the ceiling and the command-line limits go into the shared kaslr
 * tables first, because slot collection reads them; one random word then picks a slot. If no
 * physical place is found, *output keeps its value and the virtual base is still randomised.
 */
#include "kaslr.h"

#include "boot/globals.h"
#include "entropy.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/lib.h"

namespace boot {

kaslr_tables kaslr;

#if BOOT_HOST
u64 (*kaslr_entropy_hook)(const char *purpose);
#endif

namespace {

u64 random_word(const char *purpose) {
#if BOOT_HOST
  if (kaslr_entropy_hook) return kaslr_entropy_hook(purpose);
#endif
  return boot_entropy64(purpose);
}

void fill_avoid_regions(u64 input, u64 output, u64 cmdline) {
  boot_params *bp = active_boot_params;
  kaslr.avoid_regions[AVOID_IMAGE] = {input, output + bp->hdr.init_size - input};

  u64 initrd = ramdisk_address(bp);
  u64 initrd_size = ramdisk_length(bp);
  kaslr.avoid_regions[AVOID_INITRD] = {initrd, range_end(initrd, initrd_size) - initrd};

  // The extra byte takes in the terminating NUL.
  if (cmdline) kaslr.avoid_regions[AVOID_CMDLINE] = {cmdline, strnlen((const char *)cmdline, KASLR_CMDLINE_MAX) + 1};
  kaslr.avoid_regions[AVOID_BOOT_PARAMS] = {(u64)bp, sizeof(boot_params)};
}

// A random slot among all candidate areas, or 0 when there is none.
u64 pick_slot() {
  if (!kaslr.slot_total) return 0;
  u64 slot = random_word("Physical") % kaslr.slot_total;
  // With areas of 3 and 5 slots, a draw of 4 skips the first and lands 2 MiB into the second.
  for (u32 i = 0; i < kaslr.candidate_area_count; i++) {
    const slot_area &a = kaslr.candidate_areas[i];
    if (slot < a.slots) return a.start + slot * SZ_2M;
    slot -= a.slots;
  }
  return 0;
}

bool choose_physical(u64 *output, u64 output_size, u64 minimum) {
  if (kaslr.address_ceiling < minimum + output_size || kaslr.memmap_overflow) return false;
  kaslr_collect_slots(minimum, output_size);
  u64 candidate = pick_slot();
  // A 0 from pick_slot fails here whenever the minimum is above zero.
  if (candidate < minimum || candidate + output_size > kaslr.address_ceiling) {
    boot_warn("Invalid physical address chosen!\n");
    return false;
  }
  *output = candidate;
  return true;
}

}  // namespace

void choose_load_addresses(u64 input, u64, u64 *output, u64 output_size, u64 *virt_base) {
  if (boot_option_position("nokaslr") > 0) {
    boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  active_boot_params->hdr.loadflags |= KASLR_FLAG;
  // Set before the options are read, since mem and memmap can only lower it.
  kaslr.address_ceiling = five_level_paging ? KASLR_CEILING_5LEVEL : KASLR_CEILING_4LEVEL;

  u64 cmdline = boot_cmdline_address();
  fill_avoid_regions(input, *output, cmdline);
  if (cmdline) kaslr_read_options(cmdline);
  immovable_count = srat_collect_immovable_regions();

  u64 minimum = *output < KASLR_MINIMUM_CAP ? *output : KASLR_MINIMUM_CAP;
  minimum = (minimum + SZ_2M - 1) & ~(SZ_2M - 1);
  if (!choose_physical(output, output_size, minimum))
    boot_warn("Physical KASLR disabled: no suitable memory region!");

  // A 32 MiB kernel has 489 choices; the last, 0x3e000000, ends exactly at 1 GiB.
  u64 choices = (KASLR_VIRTUAL_LIMIT - output_size) / SZ_2M + 1;
  *virt_base = KASLR_VIRTUAL_START + random_word("Virtual") % choices * SZ_2M;
}

}  // namespace boot
