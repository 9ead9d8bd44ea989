// The main routine: block, console and port I/O first, then the placement,
// the acceptance of the kernel's memory, the unpacking and the tear-down of
// what must not outlive the hand-off.
#include "decompressor/decompressor_main.h"

#include "boot/globals.h"
#include "boot/layout.h"
#include "ccguest/tdx.h"
#include "decompressor/boot_params_clean.h"
#include "decompressor/bump_heap.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/idt.h"
#include "decompressor/image_area.h"
#include "decompressor/kaslr.h"
#include "decompressor/unpack.h"
#include "efistub/unaccepted_memory.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/text_window.h"

namespace boot {

namespace {

boot_params clean_scratch;

constexpr u64 ALIGN_2M_MASK = 0x1fffff;
constexpr u64 SEV_ES_ACTIVE = 1ull << 1;
constexpr u8 VIDEO_MODE_MONOCHROME = 7;

}  // namespace

// The column count must be stored before the lines, which are worked out from it.
void text_screen_setup(const boot_params *block) {
  if (block->screen_info.orig_video_mode == VIDEO_MODE_MONOCHROME) {
    console_screen.crt_index_port = 0x3b4;
    console_screen.buffer = 0xb0000;
  } else {
    console_screen.crt_index_port = 0x3d4;
    console_screen.buffer = 0xb8000;
  }
  console_screen.columns = block->screen_info.orig_video_cols;
  console_screen.lines = text_window_lines(console_screen.columns, block->screen_info.orig_video_lines);
}

void console_setup(const boot_params *block) {
  text_screen_setup(block);
  // Must come before the serial set-up, whose port accesses in a TDX guest have to go by
  // hypercall.
  tdx_detect_bind_io();
  // Zeroed after the text screen is set up, which would otherwise put the loader's geometry back.
  if (sev_status_value & SEV_ES_ACTIVE) console_screen.columns = console_screen.lines = 0;
  serial_console_setup();
}

// Positions count from 1 and an absent word gives 0, so with neither option the answer is false.
// For "mem_encrypt=off mem_encrypt=on" off is 1 and on is 17, so the answer is true.
bool mem_encrypt_requested() {
  int on = boot_option_position("mem_encrypt=on");
  int off = boot_option_position("mem_encrypt=off");
  return on > off;
}

void destination_check(u64 output, u64 virtual_offset, u64 heap_start, u64 needed) {
  if (output & ALIGN_2M_MASK) boot_fatal("Destination physical address inappropriately aligned");
  if (virtual_offset & ALIGN_2M_MASK) boot_fatal("Destination virtual address inappropriately aligned");
  if (heap_start >= decompressor_address_bound) boot_fatal("Destination address too large");
  // A kernel that ends exactly at the window's limit still fits.
  if (virtual_offset + needed > kernel_map_window)
    boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

u64 decompressor_main(boot_params *block, u64 output) {
  // Before anything can print: the port table every console write goes
  // through, and a clean block, whose stale bytes cleaning would clear (the
  // command line's upper half among them).
  port_io_use_native();
  boot_params_clean(block, &clean_scratch);

  block->hdr.loadflags &= ~KASLR_FLAG;
  // Set before the command line is first read: the option lookup finds the line's address through
  // this pointer.
  active_boot_params = block;
  u64 virtual_offset = kernel_link_base;
  if (mem_encrypt_requested()) block->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

  console_setup(block);

  block->acpi_rsdp_addr = acpi_find_rsdp();

  // Until the start is set, an allocation would hand out addresses from 0 with no bound.
  bump_heap_start = reinterpret_cast<u64>(boot_heap_area);
  bump_heap_end = bump_heap_start + boot_heap_size;

  u64 needed = unpack_size();
  choose_load_addresses(reinterpret_cast<u64>(compressed_payload), payload_compressed_size, &output, needed,
                        &virtual_offset);
  // Checked only now, because the call above can change both addresses through its pointers.
  destination_check(output, virtual_offset, bump_heap_start, needed);
  kernel_output_check(output, needed);

  // A guest must accept such memory before touching it, so this precedes the unpacking that writes
  // there.
  if (unaccepted_table_locate()) unaccepted_range_accept(output, needed);

  s64 entry_offset = unpack_kernel(output, virtual_offset, boot_fatal);

  // Leaves an empty descriptor table, so it waits until the unpacking, which may need page faults
  // to map memory on demand, is over.
  handoff_cleanup();
  if (nmi_count) {
    console_write("Spurious early NMIs ignored: ");
    console_write_number(nmi_count, 10, 1);
    console_write("\n");
  }
  return output + entry_offset;
}

}  // namespace boot
