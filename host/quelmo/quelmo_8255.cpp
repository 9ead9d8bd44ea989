// Stand-in for the Quelmo framework's 8255 support: a 24-channel digital-I/O
// subdevice over ports A, B and C of a chip at a port base, directions set a
// port (or half of port C) at a time through the chip's mode-0 control word.
#include "tavik/errno.h"
#include "tavik/export.h"
#include "tavik/io.h"
#include "tavik/module.h"
#include "tavik/quelmo/8255.h"
#include "tavik/kmalloc.h"

extern "C" {

// Counted from 1 since load: that set-up call fails as if memory ran out.
static int fail_io_init asm("fail_io_init") = 0;
TAVIK_PARAM_INT(fail_io_init, 0, "Set-up call that fails for want of memory");
static int io_init_calls asm("io_init_calls");

struct subdev_8255_private {
  unsigned long regbase;
};

static constexpr u16 port_a = 0, port_b = 1, port_c = 2, port_control = 3;
static constexpr u8 cw_mode_set = 0x80, cw_a_input = 0x10, cw_c_upper_input = 0x08;
static constexpr u8 cw_b_input = 0x02, cw_c_lower_input = 0x01;

static u16 regbase_of(struct quelmo_subdevice* s) {
  return static_cast<u16>(static_cast<subdev_8255_private*>(s->private_data)->regbase);
}

static void subdev_8255_do_config(struct quelmo_subdevice* s) {
  u8 config = cw_mode_set;
  if (!(s->io_bits & 0x0000ff)) config |= cw_a_input;
  if (!(s->io_bits & 0x00ff00)) config |= cw_b_input;
  if (!(s->io_bits & 0x0f0000)) config |= cw_c_lower_input;
  if (!(s->io_bits & 0xf00000)) config |= cw_c_upper_input;
  outb(config, regbase_of(s) + port_control);
}

static int subdev_8255_insn_bits(struct quelmo_device*, struct quelmo_subdevice* s, unsigned int mask,
                                 unsigned int* bits) {
  u16 base = regbase_of(s);
  if (mask) {
    s->state = (s->state & ~mask) | (*bits & mask);
    if (mask & 0x0000ff) outb(s->state & 0xff, base + port_a);
    if (mask & 0x00ff00) outb((s->state >> 8) & 0xff, base + port_b);
    if (mask & 0xff0000) outb((s->state >> 16) & 0xff, base + port_c);
  }
  *bits = inb(base + port_a) | inb(base + port_b) << 8 | inb(base + port_c) << 16;
  return 0;
}

static int subdev_8255_insn_config(struct quelmo_device*, struct quelmo_subdevice* s, unsigned int chan,
                                   int direction) {
  unsigned int group = chan < 8 ? 0x0000ff : chan < 16 ? 0x00ff00 : chan < 20 ? 0x0f0000 : 0xf00000;
  if (direction == QUELMO_OUTPUT)
    s->io_bits |= group;
  else if (direction == QUELMO_INPUT)
    s->io_bits &= ~group;
  else
    return -EINVAL;
  subdev_8255_do_config(s);
  return 0;
}

// The subdevice is typed before its private data is allocated, so a failed
// set-up leaves the type behind: the caller must mark the subdevice unused.
int subdev_8255_io_init(struct quelmo_device*, struct quelmo_subdevice* s, unsigned long regbase) {
  s->type = QUELMO_SUBD_DIO;
  auto* priv = ++io_init_calls == fail_io_init
                   ? nullptr
                   : static_cast<subdev_8255_private*>(kzalloc(sizeof(subdev_8255_private), ALLOC_MAY_SLEEP));
  if (!priv) return -ENOMEM;
  priv->regbase = regbase;
  s->private_data = priv;
  s->subdev_flags = QUELMO_SDF_READABLE | QUELMO_SDF_WRITABLE;
  s->n_chan = 24;
  s->maxdata = 1;
  s->insn_bits = subdev_8255_insn_bits;
  s->insn_config = subdev_8255_insn_config;
  s->state = 0;
  s->io_bits = 0;
  subdev_8255_do_config(s);
  return 0;
}
TAVIK_PUBLISH(subdev_8255_io_init);

unsigned long subdev_8255_regbase(struct quelmo_subdevice* s) {
  return static_cast<subdev_8255_private*>(s->private_data)->regbase;
}
TAVIK_PUBLISH(subdev_8255_regbase);

static void TAVIK_EXIT_TEXT quelmo_8255_exit(void) {}
}

TAVIK_UNLOAD_ENTRY(quelmo_8255_exit);
TAVIK_DESCRIPTION("Quelmo 8255 digital-I/O support (test stand-in)");
