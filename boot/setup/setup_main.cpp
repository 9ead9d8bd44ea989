// The main sequence: the loader's header into our block, then the BIOS
// queries, the processor check, the video mode, and out to protected mode.
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

// The old command-line protocol: a magic word and an offset in the setup
// segment's first sector.
constexpr u32 OLD_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr u32 OLD_CMDLINE_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;
constexpr u32 OLD_CMDLINE_HIGH_SEGMENT = 0x9000;

void old_cmdline_protocol() {
  setup_header &h = hdr();
  if (h.cmd_line_ptr || *near_ptr<u16>(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC) return;
  u32 offset = *near_ptr<u16>(OLD_CMDLINE_OFFSET_OFFSET);
  u32 segment = offset < h.setup_move_size ? data_segment() : OLD_CMDLINE_HIGH_SEGMENT;
  h.cmd_line_ptr = segment * 16 + offset;
}

void heap_init() {
  setup_heap_next = setup_heap_end = SETUP_END;
  const setup_header &h = hdr();
  if (!(h.loadflags & CAN_USE_HEAP)) {
    setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  // 32-bit and signed: 0xfe00 + 0x200 is the segment's end, not 0, and a
  // stack pointer below 1 KiB leaves no room rather than a huge one.
  s32 loader_end = s32{h.heap_end_ptr} + 0x200;
  s32 below_stack = s32{stack_pointer()} - static_cast<s32>(SETUP_STACK_SIZE);
  setup_heap_end = static_cast<u32>(loader_end < below_stack ? loader_end : below_stack);
}

}  // namespace

// The stack's top, chosen before there is a stack of our own: the loader's
// when it shares our segment, else 1 KiB above the heap's end (the loader's
// when it names one, else ours). Registers only: it runs on the loader's
// stack, which may lie in another segment.
BOOT_ASM_VISIBLE u16 setup_stack_top(u16 stack_segment, u16 loader_sp) {
  u32 top = loader_sp;
  if (stack_segment != data_segment()) {
    const setup_header *h = near_ptr<setup_header>(SETUP_HEADER_OFFSET);
    top = ((h->loadflags & CAN_USE_HEAP) ? h->heap_end_ptr : SETUP_END) + SETUP_STACK_SIZE;
    // A top past the segment's end becomes its last word.
    if (top > 0xffff) top = 0;
  }
  top &= ~3u;
  return static_cast<u16>(top ? top : 0xfffc);
}

BOOT_ASM_VISIBLE [[noreturn]] void setup_main() {
  setup_port_io_use_native();
  memcpy(&hdr(), near_ptr<void>(SETUP_HEADER_OFFSET), sizeof(setup_header));
  old_cmdline_protocol();
  setup_serial_console();

  // A line beyond real mode's reach counts as asking for it too.
  if (setup_cmdline_flag("debug")) setup_puts("early console in setup code\n");

  heap_init();

  if (cpu_requirements_check()) {
    setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_halt();
  }

  // Tell the BIOS the processor will run in long mode.
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0xec00;
  r.bx = 2;
  bios_call(0x15, &r, nullptr);

  memory_map_query();
  image_area_check();
  keyboard_query();
  if (cpu_level() > 5) speedstep_query();
  disk_data_query();
  video_select();
  realmode_exit();
}

}  // namespace boot::setup
