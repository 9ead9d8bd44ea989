// The services every step uses: the port-I/O table, the heap, the register
// block's preset and the memory copy.
#include "boot/processor.h"
#include "lib/lib.h"
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

// Holds the state the setup steps share and the small routines over it. setup_port_io_use_native
// must run before any access through the port slots, port_pause included; heap allocations just
// advance setup_heap_next until a reset.
setup_port_ops setup_port_io;
u32 setup_heap_next, setup_heap_end;
#if !BOOT_HOST
bios_buffers setup_buffers;
#endif

namespace {
u8 native_read_byte(u16 port) { return cpu::in8(port); }
void native_write_byte(u8 value, u16 port) { cpu::out8(value, port); }
void native_write_word(u16 value, u16 port) { cpu::out16(value, port); }
}  // namespace

void setup_port_io_use_native() {
  setup_port_io.read_byte = native_read_byte;
  setup_port_io.write_byte = native_write_byte;
  setup_port_io.write_word = native_write_word;
}

void port_pause() { setup_port_io.write_byte(0, 0x80); }

void setup_heap_reset() { setup_heap_next = SETUP_END; }

// Rounds up first, so 0x5a01 becomes 0x5a02; setup_heap_end is not consulted here.
void *setup_heap_alloc(u32 n) {
  setup_heap_next = (setup_heap_next + 1) & ~1u;
  void *p = near_ptr<void>(setup_heap_next);
  setup_heap_next += n;
  return p;
}

void bios_regs_init(bios_regs *r) {
  memset(r, 0, sizeof *r);
  // Carry starts set, so that a call which leaves it alone reads as failed.
  r->eflags = bios_regs::CF;
  r->ds = r->es = r->fs = r->gs = data_segment();
}

#if !BOOT_HOST
BOOT_CLIB void *memcpy(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  while (n--) *d++ = *s++;
  return dst;
}
#endif

}  // namespace boot::setup
