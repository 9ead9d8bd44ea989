// The 16-bit setup program: what its parts share. It runs in real mode
// between a BIOS boot loader and the protected-mode image, fills its own
// boot-parameter block from the loader's header and the BIOS, and leaves
// for entry32 in 32-bit protected mode.
#pragma once
#include "boot/boot_params.h"
#include "boot/types.h"
#include "lib/lib.h"
#include "setup/real_mode.h"

namespace boot::setup {

// Layout of the setup segment (offsets are those of the image file).
constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;
// The end of the program: default stack base and heap start.
constexpr u32 SETUP_END = 0x5a00;
// The stack the program keeps above its heap.
constexpr u32 SETUP_STACK_SIZE = 0x400;
// Command lines at or above 1 MiB are out of real mode's reach.
constexpr u32 REAL_MODE_LIMIT = 0x100000;

// Everything the BIOS reads or writes through a pointer the program hands
// it; the host build places it inside the fake setup segment.
struct bios_buffers {
  boot_params params;
  u8 vbe_controller_info[256];
  u8 vbe_mode_info[256];
  boot_e820_entry e820_answer;
  edd_record edd;
};
#if BOOT_HOST
constexpr u32 HOST_BUFFERS_OFFSET = 0x4680;
static_assert(HOST_BUFFERS_OFFSET + sizeof(bios_buffers) <= SETUP_END);
inline bios_buffers &buffers() { return *near_ptr<bios_buffers>(HOST_BUFFERS_OFFSET); }
#else
extern bios_buffers setup_buffers;
inline bios_buffers &buffers() { return setup_buffers; }
#endif
inline boot_params &params() { return buffers().params; }
inline setup_header &hdr() { return params().hdr; }

// Port I/O, through three slots that setup_main fills first.
struct setup_port_ops {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};
extern setup_port_ops setup_port_io;
void setup_port_io_use_native();
// A short delay: a write to the unused diagnostic port 0x80.
void port_pause();

// The heap: offsets in the setup segment. The ends are 32-bit and compared
// signed, so a loader's heap end of 0xfe00 + 0x200 neither wraps to 0 nor
// makes a negative room look large.
extern u32 setup_heap_next, setup_heap_end;
inline s32 setup_heap_free() { return static_cast<s32>(setup_heap_end) - static_cast<s32>(setup_heap_next); }
void setup_heap_reset();
// n bytes at an even offset; the caller has checked the room.
void *setup_heap_alloc(u32 n);

// Console.
void setup_putc(char ch);
void setup_puts(const char *s);
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char *buffer, u32 size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int setup_vsprintf(char *buffer, u32 size, const char *format, va_list args);
extern u16 setup_serial_port;
void setup_serial_console();

// The command line, read in place at a linear address below 1 MiB.
int setup_option_value(u32 address, const char *name, char *buffer, int size);
int setup_option_present(u32 address, const char *name);
// As the callers read options: a valued option beyond real mode's reach is
// absent; a boolean one there, or on a missing line, counts as present.
int setup_cmdline_value(const char *name, char *buffer, int size);
bool setup_cmdline_flag(const char *name);

// The entry code's calls (entry.S), and the descriptor table of the jump
// (pmjump.S loads it).
BOOT_ASM_VISIBLE u16 setup_stack_top(u16 stack_segment, u16 loader_sp);
BOOT_ASM_VISIBLE [[noreturn]] void setup_main();
BOOT_ASM_VISIBLE const u64 setup_gdt[5];

// The steps of setup_main.
int cpu_requirements_check();
u32 cpu_level();
void memory_map_query();
// Set by the query when the BIOS listed more entries than the table holds.
extern bool e820_map_cut;
// Halts with a message when the BIOS's map lacks the RAM the image needs.
void image_area_check();
void keyboard_query();
void speedstep_query();
void disk_data_query();
void video_select();
[[noreturn]] void realmode_exit();

// A20.
int a20_gate_open();
int a20_probe(u32 tries);
int kbc_drain();

#if !BOOT_HOST
// The setup program's memory copy, plain and forward, for it and the code
// the compiler emits (on the host, the library's serves).
BOOT_CLIB void *memcpy(void *dst, const void *src, size_t n);
#endif

}  // namespace boot::setup
