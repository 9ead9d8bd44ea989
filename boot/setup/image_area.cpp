// Before protected mode: the memory the image will work in, init_size bytes
// from the kernel's output address, must be RAM in the BIOS's memory map.
// On a machine too small for it the protected-mode entry would write its page
// tables and its own copy past the end of memory and the machine would reset
// in a loop without a word; here the BIOS's console still says why.
#include "boot/layout.h"
#include "lib/e820_usable.h"
#include "setup/setup.h"

namespace boot::setup {

void image_area_check() {
  const boot_params &bp = params();
  unsigned entries = e820_entry_count(&bp);
  // Without an E820 map there is nothing to judge by.
  if (!entries) return;
  const setup_header &h = bp.hdr;
  u64 align_mask = static_cast<u32>(h.kernel_alignment - 1);
  // Where the protected-mode entries put the kernel: the load address
  // aligned up to kernel_alignment, never below its physical link base.
  u64 output = (u64{h.code32_start} + align_mask) & ~align_mask;
  if (output < kernel_link_base) output = kernel_link_base;
  // When the BIOS listed more than the table keeps, what it dropped may
  // describe the area: only what the kept entries say is not RAM stops.
  if (e820_range_usable(bp.e820_table, entries, output, h.init_size, !e820_map_cut)) return;
  setup_printf("Not enough memory: the boot image needs 0x%x bytes of usable RAM from 0x%x\n", h.init_size,
               static_cast<u32>(output));
  setup_halt();
}

}  // namespace boot::setup
